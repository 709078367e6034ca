// reach_agent.js policies | firefox | trusted [PAGE_DIR] | untrusted [PAGE_DIR] | user-ca NSS_DIR PAGE_DIR
// Drives headless Chromium against the agent on 127.0.0.1:57621 (already running, in the same network
// namespace):
//   policies   a public HTTPS bank page of the policy's origins (bank.nobrix.test:8443, mapped to
//              127.0.0.1 and marked public) calls the agent: every call answers; the same page from
//              other.nobrix.test:8443, outside the policy, is refused. Chromium trusts the agent only
//              through the installed policy; the page's own test certificate is trusted through a
//              fresh NSS database in a home folder of this run.
//   firefox    the same two pages in headless Firefox ESR with only the installed policies.json and a
//              fresh profile whose only change is that the page's address counts as public (as a real
//              bank's address would): the page makes the calls itself and posts what happened back to
//              its server. From the bank page every call answers without a prompt (Firefox trusts the
//              agent through Certificates.Install and skips the check through SkipDomains); from the
//              other page no call answers: Firefox holds each one for a permission prompt that nobody
//              answers in a headless browser (or refuses it), and the page gives up after a few seconds.
//   trusted    the agent's address opens without a certificate error ($HOME's NSS database trusts it)
//   untrusted  it fails with the certificate authority error
//              (both: with PAGE_DIR, the user's own page signed by the user's own authority opens too)
//   user-ca    a test authority of the user's own, trusted in NSS_DIR, and in PAGE_DIR its certificate for
//              the user's own page
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const https = require('https');
const os = require('os');
const path = require('path');
const { launchChromium, fetchFrom } = require('../../testing/browser/chromium.js');

const AGENT = 'https://127.0.0.1:57621';
const PAGE_PORT = 8443;
const BANK = 'bank.nobrix.test';
const OTHER = 'other.nobrix.test';

function run(program, args) { execFileSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'] }); }

// A test authority trusted in the NSS database nss (made when missing), and in dir its certificate for
// the page's two names with the key.
function trustedPageCertificate(dir, nss) {
  fs.mkdirSync(dir, { recursive: true });
  if (!fs.existsSync(path.join(nss, 'cert9.db'))) {
    fs.mkdirSync(nss, { recursive: true });
    run('certutil', ['-N', '-d', `sql:${nss}`, '--empty-password']);
  }
  const file = (name) => path.join(dir, name);
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('ca_key.pem'), '-out', file('ca.pem'),
    '-days', '2', '-subj', '/CN=Nobrix test page CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign']);
  run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('page_key.pem'), '-out', file('page.csr'),
    '-subj', `/CN=${BANK}`]);
  fs.writeFileSync(file('page.ext'), `subjectAltName=DNS:${BANK},DNS:${OTHER}\nextendedKeyUsage=serverAuth\n`);
  run('openssl', ['x509', '-req', '-in', file('page.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca_key.pem'),
    '-set_serial', '1', '-days', '2', '-extfile', file('page.ext'), '-out', file('page.pem')]);
  run('certutil', ['-A', '-d', `sql:${nss}`, '-t', 'C,,', '-n', 'Nobrix test page CA', '-i', file('ca.pem')]);
}

function loadIdentity(dir, home) {
  return { dir, home, key: fs.readFileSync(path.join(dir, 'page_key.pem')), cert: fs.readFileSync(path.join(dir, 'page.pem')) };
}

// A home folder whose NSS database trusts a test authority, and a page certificate for both names.
function pageIdentity() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'nobrix-page-'));
  trustedPageCertificate(dir, path.join(dir, 'home/.pki/nssdb'));
  return loadIdentity(dir, path.join(dir, 'home'));
}

// The page: a plain one, or (?calls=MS) one that makes the calls itself, each given up after MS
// milliseconds, and posts their outcome to /result.
const SELF_CALLING_PAGE = `<!doctype html><title>bank</title><p>bank page</p><script>
(async () => {
  const outcomes = [];
  for (const query of QUERIES) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), WAIT_MS);
    try {
      const response = await fetch(AGENT + query, { cache: 'no-store', signal: abort.signal });
      outcomes.push({ ok: true, status: response.status, text: await response.text() });
    } catch (e) {
      outcomes.push({ ok: false, error: String(e) });
    }
    clearTimeout(timer);
  }
  await fetch('/result', { method: 'POST', body: JSON.stringify({ host: location.hostname, outcomes }) });
})();
</script>`;

async function withPageServer(identity, body, onResult = () => {}) {
  const server = https.createServer({ key: identity.key, cert: identity.cert }, (request, response) => {
    if (request.method === 'POST' && request.url === '/result') {
      let text = '';
      request.on('data', (chunk) => { text += chunk; });
      request.on('end', () => { onResult(JSON.parse(text)); response.end('ok'); });
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    const wait = /^\/\?calls=(\d+)$/.exec(request.url);
    response.end(wait
      ? SELF_CALLING_PAGE.replace('QUERIES', JSON.stringify(calls.map((c) => c.query))).replace('AGENT', JSON.stringify(AGENT))
        .replace('WAIT_MS', wait[1])
      : '<!doctype html><title>bank</title><p>bank page</p>');
  });
  await new Promise((resolve) => server.listen(PAGE_PORT, '127.0.0.1', resolve));
  try {
    return await body();
  } finally {
    server.close();
  }
}

const calls = [
  { query: '/x?a0=o&a1=set&a2=x', expect: () => true },
  { query: '/x?a0=o&a1=get&a2=AtmEcho', expect: (text) => /^KELVNobrix\d+;;[0-9A-F]{32}$/.test(text) },
];

async function policies() {
  const identity = pageIdentity();
  const failures = [];
  try {
    await withPageServer(identity, async () => {
      const browser = await launchChromium({
        hostMap: { [BANK]: '127.0.0.1', [OTHER]: '127.0.0.1' },
        publicAddresses: [`127.0.0.1:${PAGE_PORT}`],
        env: { ...process.env, HOME: identity.home },
      });
      try {
        for (const [host, allowed] of [[BANK, true], [OTHER, false]]) {
          await browser.page.goto(`https://${host}:${PAGE_PORT}/`);
          for (const call of calls) {
            const result = await fetchFrom(browser.page, AGENT + call.query);
            console.log(`${host} ${call.query}: ${JSON.stringify(result)}`);
            if (allowed && !(result.ok && result.status === 200 && call.expect(result.text))) {
              failures.push(`${host} ${call.query} did not answer as expected`);
            }
            if (!allowed && result.ok) failures.push(`${host} ${call.query} reached the agent outside the policy`);
          }
        }
      } finally {
        await browser.close();
      }
    });
  } finally {
    fs.rmSync(identity.dir, { recursive: true, force: true });
  }
  return failures;
}

// One headless Firefox ESR run on a fresh profile that trusts the page's test authority and treats the
// page's address as public; the outcome the page posted (each call given up after waitMs), or null
// after the time limit.
async function firefoxVisit(identity, host, waitMs, resultWaiters) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nobrix-firefox-'));
  run('certutil', ['-N', '-d', `sql:${profile}`, '--empty-password']);
  run('certutil', ['-A', '-d', `sql:${profile}`, '-t', 'C,,', '-n', 'Nobrix test page CA', '-i', path.join(identity.dir, 'ca.pem')]);
  fs.writeFileSync(path.join(profile, 'user.js'), [
    `user_pref("network.lna.address_space.public.override", "127.0.0.1:${PAGE_PORT}");`,
    `user_pref("network.dns.localDomains", "${BANK},${OTHER}");`,
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("app.update.enabled", false);',
    'user_pref("browser.aboutwelcome.enabled", false);',
  ].join('\n') + '\n');
  const result = new Promise((resolve) => {
    resultWaiters[host] = resolve;
    setTimeout(() => resolve(null), 60000 + calls.length * waitMs);
  });
  const { spawn } = require('child_process');
  const firefox = spawn('firefox-esr', ['--headless', '--no-remote', '--profile', profile,
    `https://${host}:${PAGE_PORT}/?calls=${waitMs}`], { stdio: 'ignore', env: { ...process.env, MOZ_HEADLESS: '1' } });
  try {
    return await result;
  } finally {
    firefox.kill('SIGKILL');
    await new Promise((resolve) => firefox.once('exit', resolve).once('error', resolve));
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function firefox() {
  const identity = pageIdentity();
  const failures = [];
  const waiters = {};
  try {
    await withPageServer(identity, async () => {
      // The bank page's calls get a generous limit, so that a slow machine does not fail them; the other
      // page's calls a short one, since they are expected to be held.
      for (const [host, allowed, waitMs] of [[BANK, true, 30000], [OTHER, false, 8000]]) {
        const outcome = await firefoxVisit(identity, host, waitMs, waiters);
        console.log(`firefox ${host}: ${JSON.stringify(outcome)}`);
        if (!outcome) {
          failures.push(`the page on ${host} reported nothing`);
          continue;
        }
        outcome.outcomes.forEach((result, i) => {
          if (allowed && !(result.ok && result.status === 200 && calls[i].expect(result.text))) {
            failures.push(`${host} ${calls[i].query} did not answer as expected`);
          }
          if (!allowed && result.ok) failures.push(`${host} ${calls[i].query} reached the agent outside the policy`);
        });
      }
    }, (result) => { if (waiters[result.host]) waiters[result.host](result); });
  } finally {
    fs.rmSync(identity.dir, { recursive: true, force: true });
  }
  return failures;
}

// The agent's address in Chromium with $HOME's NSS databases; with pageDir (a user-ca folder) also the
// user's own page, served with the certificate of the user's own authority, which must open.
async function direct(trusted, pageDir) {
  const identity = pageDir ? loadIdentity(pageDir, process.env.HOME) : null;
  const visit = async () => {
    const browser = await launchChromium({ hostMap: { [BANK]: '127.0.0.1' } });
    const failures = [];
    try {
      const targets = [[AGENT + calls[0].query, trusted]];
      if (identity) targets.push([`https://${BANK}:${PAGE_PORT}/`, true]);
      for (const [url, opens] of targets) {
        // A page of its own for each address: a certificate error page would take the next navigation.
        const page = await browser.context.newPage();
        let outcome;
        try {
          const response = await page.goto(url);
          outcome = `status ${response.status()}`;
        } catch (e) {
          outcome = String(e.message).split('\n')[0];
        }
        await page.close();
        console.log(`${opens ? 'trusted' : 'untrusted'} ${url}: ${outcome}`);
        if (opens && outcome !== 'status 200') failures.push(`${url} did not open: ${outcome}`);
        if (!opens && !/ERR_CERT_AUTHORITY_INVALID/.test(outcome)) failures.push(`expected a certificate error, got ${outcome}`);
      }
    } finally {
      await browser.close();
    }
    return failures;
  };
  return identity ? withPageServer(identity, visit) : visit();
}

(async () => {
  const mode = process.argv[2];
  if (mode === 'user-ca') {
    trustedPageCertificate(process.argv[4], process.argv[3]);
    process.exit(0);
  }
  const failures = mode === 'policies' ? await policies()
    : mode === 'firefox' ? await firefox() : await direct(mode === 'trusted', process.argv[3]);
  for (const failure of failures) console.error(`FAILED: ${failure}`);
  process.exit(failures.length ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
