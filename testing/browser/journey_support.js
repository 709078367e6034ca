// What the browser journeys share: the environment journey-namespace.sh set up (agent, card simulator,
// demo bank, dialog answerer), the dialog answerer as a child process, the bank's test interface, the
// card's command log, pictures, and a small step runner with time limits.
'use strict';
const { execFile } = require('child_process');
const fs = require('fs');
const path = require('path');

const env = process.env;
const OUT = env.NOBRIX_OUT || '.';
const BANK = 'http://127.0.0.1:8080';
const AGENT = 'https://127.0.0.1:57621';

function runAnswerer(kind, actions, timeoutSeconds) {
  const args = ['--pid', env.NOBRIX_AGENT_PID, '--simulator', env.NOBRIX_SIMULATOR_PID,
    '--timeout', String(timeoutSeconds), kind, ...actions];
  return new Promise((resolve) => {
    execFile(env.NOBRIX_ANSWERER, args, { cwd: OUT, timeout: (timeoutSeconds + 15) * 1000 }, (error, stdout, stderr) => {
      resolve({ ok: !error, output: `${stdout}${stderr}`.trim() });
    });
  });
}

// answer(kind, actions): runs the dialog answerer on the agent's next dialog of that kind; resolves to
// {ok, output}. It gives up after its own time limit, so this never waits for ever; after a failure it
// closes whatever the agent still shows, so that the agent serves the next request.
async function answer(kind, actions, timeoutSeconds = 60) {
  const result = await runAnswerer(kind, actions, timeoutSeconds);
  if (!result.ok) await runAnswerer('close', [], 20);
  return result;
}

// The bank's test interface (the demo bank runs with --test).
async function bankTest(name) {
  const response = await fetch(`${BANK}/api/test/${name}`, { signal: AbortSignal.timeout(10000) });
  if (!response.ok) throw new Error(`/api/test/${name} answered ${response.status}`);
  return response.json();
}

// The last journal entry of a journey's step, or undefined.
async function journalEntry(journey, step) {
  const { entries } = await bankTest('journal');
  return entries.filter((e) => e.journey === journey && e.step === step).pop();
}

// The card's commands (upper-case hex, one per line) since mark (a count from cardCommands().length).
function cardCommands(mark = 0) {
  const text = fs.existsSync(env.NOBRIX_CARD_LOG) ? fs.readFileSync(env.NOBRIX_CARD_LOG, 'utf8') : '';
  return text.split('\n').filter(Boolean).slice(mark);
}
// The card's commands since mark once test(commands) holds, or after 5 s (the simulator writes its log
// a moment after the card answered).
async function cardCommandsWhen(mark, test) {
  for (let i = 0; i < 50; ++i) {
    const commands = cardCommands(mark);
    if (test(commands)) return commands;
    await new Promise((r) => setTimeout(r, 100));
  }
  return cardCommands(mark);
}
// The record the card was asked to authorise (WRITE RECORD WITH SNUM TAC, 00 E2 10 80) among commands,
// as 8-bit text, or null.
function authorisedRecord(commands) {
  const command = commands.filter((c) => c.startsWith('00E21080')).pop();
  if (!command) return null;
  const length = parseInt(command.slice(8, 10), 16);
  return Buffer.from(command.slice(10, 10 + 2 * length), 'hex').toString('latin1');
}
// The PIN blocks the card was asked to verify (VERIFY 00 20 00 10 08 + block).
function verifiedPinBlocks(commands) {
  return commands.filter((c) => c.startsWith('0020001008')).map((c) => c.slice(10, 26));
}
function pinBlock(pin) {
  return (pin + 'F'.repeat(16)).slice(0, 16);
}

// The whole page as NAME.png and, given a section's selector, that section alone as NAME-section.png.
async function picture(page, name, section) {
  await page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true, timeout: 15000 }).catch(() => {});
  if (section) {
    await page.locator(section).screenshot({ path: path.join(OUT, `${name}-section.png`), timeout: 15000 }).catch(() => {});
  }
}

// The fields of a clear pick-list item "display%%code||account" or "display%%code".
function itemFields(item) {
  const fields = item.slice(item.indexOf('%%') + 2);
  const [code, account = ''] = fields.split('||');
  return { bank: code.slice(-3), account: account.slice(0, 16), taxCode: code.slice(-5), display: item.split('%%')[0] };
}

// Steps: each runs with a time limit; a failure is recorded with its reason and the run goes on with
// the steps that do not depend on it.
class Steps {
  constructor() { this.failures = []; this.done = new Set(); }
  async run(name, needs, body, seconds = 120) {
    const missing = needs.filter((n) => !this.done.has(n));
    if (missing.length) {
      this.failures.push(`${name}: not run, since ${missing.join(', ')} failed`);
      console.log(`-- ${name}: not run (needs ${missing.join(', ')})`);
      return;
    }
    const started = Date.now();
    let timer;
    try {
      await Promise.race([body(), new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no end within ${seconds} s`)), seconds * 1000);
      })]);
      this.done.add(name);
      console.log(`ok ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (e) {
      this.failures.push(`${name}: ${e.message}`);
      console.log(`FAILED ${name}: ${e.message}`);
    } finally {
      clearTimeout(timer);
    }
  }
  finish() {
    for (const failure of this.failures) console.error(`FAILED: ${failure}`);
    process.exit(this.failures.length ? 1 : 0);
  }
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Ends the run as skipped (code 77) when a part it needs is missing here.
function need({ chromium = false, firefox = false }) {
  const skip = (reason) => {
    console.log(`SKIPPED: ${reason}`);
    process.exit(77);
  };
  if (!env.NOBRIX_BANK_PID) skip('the demo bank is not built');
  if (chromium) {
    if (!fs.existsSync(process.env.NOBRIX_CHROMIUM || '/usr/bin/chromium')) skip("Debian's chromium is not installed");
    try {
      require.resolve('playwright-core');
    } catch {
      skip('playwright-core is not installed (scripts/test installs it: npm ci in testing/browser)');
    }
  }
  if (firefox && !fs.existsSync(process.env.NOBRIX_FIREFOX || '/usr/bin/firefox-esr')) {
    skip("Debian's firefox-esr is not installed");
  }
}

module.exports = {
  need, cardCommandsWhen,
  OUT, BANK, AGENT, answer, bankTest, journalEntry, cardCommands, authorisedRecord, verifiedPinBlocks, pinBlock,
  picture, itemFields, Steps, check, median,
};
