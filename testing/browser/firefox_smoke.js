// firefox_smoke.js: the smoke journey (connect, readers, card number) of the demo bank's page in
// Debian's headless Firefox ESR, driven through WebDriver BiDi on Firefox's own remote-debugging port
// (run inside journey-namespace.sh). A fresh profile trusts the agent's CA and nothing else is changed.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
// The WebSocket client from npm: Node has none of its own before 22 (20 behind a flag, Debian 12's 18 none).
const WebSocket = require('ws');
const s = require('./journey_support.js');

s.need({ firefox: true });
const FIREFOX = process.env.NOBRIX_FIREFOX || '/usr/bin/firefox-esr';
const PORT = 9222;

function startFirefox() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nobrix-firefox-'));
  const certutil = (args) => execFileSync('certutil', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  certutil(['-N', '-d', `sql:${profile}`, '--empty-password']);
  certutil(['-A', '-d', `sql:${profile}`, '-t', 'C,,', '-n', 'Nobrix development CA', '-i',
    `${process.env.NOBRIX_DEPLOYMENT}/bank/ca.pem`]);
  fs.writeFileSync(path.join(profile, 'user.js'), [
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("app.update.enabled", false);',
    'user_pref("browser.aboutwelcome.enabled", false);',
  ].join('\n') + '\n');
  const firefox = spawn(FIREFOX, ['--headless', '--no-remote', '--profile', profile,
    '--remote-debugging-port', String(PORT), 'about:blank'], { env: { ...process.env, MOZ_HEADLESS: '1' } });
  const listening = new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Firefox did not open its BiDi port: ${text.slice(-500)}`)), 60000);
    firefox.stderr.on('data', (chunk) => {
      text += chunk;
      const found = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(text);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    firefox.once('exit', (code) => reject(new Error(`Firefox ended (${code}): ${text.slice(-500)}`)));
  });
  const stop = async () => {
    firefox.kill('SIGKILL');
    if (firefox.exitCode === null) await new Promise((r) => firefox.once('exit', r));
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { listening, stop };
}

// A WebDriver BiDi session: send(method, params) resolves to the command's result.
async function bidi(endpoint) {
  const socket = new WebSocket(`${endpoint}/session`);
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('no BiDi connection'));
  });
  let next = 0;
  const waiting = new Map();
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    const waiter = waiting.get(message.id);
    if (!waiter) return;
    waiting.delete(message.id);
    if (message.type === 'error') waiter.reject(new Error(`${message.error}: ${message.message}`));
    else waiter.resolve(message.result);
  };
  const send = (method, params = {}) => new Promise((resolve, reject) => {
    const id = ++next;
    const timer = setTimeout(() => reject(new Error(`${method}: no answer`)), 30000);
    waiting.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    socket.send(JSON.stringify({ id, method, params }));
  });
  return { send, close: () => socket.close() };
}

async function main() {
  const steps = new s.Steps();
  const firefox = startFirefox();
  let session;
  try {
    let context;
    // The page's own script, with a user activation as a click gives it.
    const run = async (expression) => {
      const { result } = await session.send('script.evaluate', {
        expression, target: { context }, awaitPromise: true, userActivation: true,
      });
      return result.value;
    };
    const state = (section) => run(`document.getElementById('${section}').dataset.state`);
    const settle = async (section) => {
      for (let i = 0; i < 300; ++i) {
        const value = await state(section);
        if (value !== 'busy') return value;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`${section} stayed busy`);
    };
    const picture = async (name) => {
      const { data } = await session.send('browsingContext.captureScreenshot', { context, origin: 'document' });
      fs.writeFileSync(path.join(s.OUT, `${name}.png`), Buffer.from(data, 'base64'));
    };
    await steps.run('Firefox with WebDriver BiDi', [], async () => {
      session = await bidi(await firefox.listening);
      await session.send('session.new', { capabilities: {} });
      context = (await session.send('browsingContext.getTree', {})).contexts[0].context;
      await session.send('browsingContext.navigate', { context, url: `${s.BANK}/`, wait: 'complete' });
    }, 90);
    await steps.run('connect', ['Firefox with WebDriver BiDi'], async () => {
      await run(`document.getElementById('connect').click()`);
      const done = await settle('step-connect');
      s.check(done === 'done', `connecting ended ${done}: ${await run(`document.getElementById('connect-result').textContent`)}`);
    });
    await steps.run('readers and card number', ['connect'], async () => {
      await run(`document.getElementById('list-readers').click()`);
      s.check(await settle('step-card') === 'done', 'listing the readers failed');
      await run(`(() => { const select = document.getElementById('reader-select');
        select.value = 'Nobrix Demo Reader 00 00'; select.dispatchEvent(new Event('change')); })()`);
      await run(`document.getElementById('connect-card').click()`);
      s.check(await settle('step-card') === 'done', 'reading the card failed');
      const serial = (await run(`document.getElementById('card-serial').textContent`)).trim();
      s.check(/^[0-9A-F]{16}$/.test(serial), `no card number shown: "${serial}"`);
      await picture('page-firefox-card');
    });
  } finally {
    if (session) {
      await session.send('session.end').catch(() => {});
      session.close();
    }
    await firefox.stop();
  }
  return steps;
}

main().then((steps) => steps.finish(), (e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
