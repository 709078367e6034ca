// Debian's Chromium, headless, driven through playwright-core for the tests that reach the agent from a
// web page. Only the flags below are given (none of playwright's defaults), so what the browser decides
// about certificates and the local-network permission is its own: no --ignore-certificate-errors, no
// --disable-features. Managed policies are whatever the policy folder holds when the browser starts;
// the tests bind their own folder over it in a private mount namespace (with-chromium-policies.sh here).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.NOBRIX_CHROMIUM || '/usr/bin/chromium';
const BASE_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// launchChromium({hostMap: {'bank.test': '127.0.0.1'}, publicAddresses: ['bank.test:8443'], args, env})
// starts Chromium with a fresh profile (removed by close()). hostMap resolves names to addresses;
// publicAddresses are HOST:PORT endpoints the browser treats as public, so pages served from them are
// public pages. Returns {context, page, close}.
async function launchChromium(options = {}) {
  const { hostMap = {}, publicAddresses = [], args = [], env = process.env } = options;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nobrix-chromium-'));
  const flags = [...BASE_FLAGS, '--remote-debugging-pipe', `--user-data-dir=${profile}`];
  const rules = Object.entries(hostMap).map(([host, address]) => `MAP ${host} ${address}`);
  if (rules.length) flags.push(`--host-resolver-rules=${rules.join(',')}`);
  if (publicAddresses.length) {
    flags.push(`--ip-address-space-overrides=${publicAddresses.map((a) => `${a}=public`).join(',')}`);
  }
  flags.push(...args, 'about:blank');
  const browser = await chromium.launch({
    executablePath: CHROMIUM, ignoreDefaultArgs: true, args: flags, env, timeout: 60000,
  });
  const context = browser.contexts()[0] || await browser.newContext();
  const page = context.pages()[0] || await context.newPage();
  const close = async () => {
    await browser.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, context, page, close };
}

// fetchFrom(page, url): fetch(url) from the page; {ok, status, text} or {ok: false, error}.
async function fetchFrom(page, url) {
  return page.evaluate(async (target) => {
    try {
      const response = await fetch(target, { cache: 'no-store' });
      return { ok: true, status: response.status, text: await response.text() };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }, url);
}

module.exports = { launchChromium, fetchFrom, CHROMIUM, BASE_FLAGS };
