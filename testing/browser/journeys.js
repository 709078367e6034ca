// journeys.js MODE: the demo bank's page in Debian's headless Chromium against the agent, the card
// simulator and the demo bank (run inside journey-namespace.sh). The entry dialogs and the re-insert
// dialog are answered in their real windows by the dialog answerer; each journey checks what the page
// shows, what the card received and the bank's verdict in its journal.
//   loopback   the page on http://127.0.0.1:8080 (a development origin); every journey, a transfer
//              cancelled at the re-insert confirmation, and the timing of AtmEcho from the page and curl
//   policy     the page as a public HTTPS bank site, https://bank.nobrix.test:8443, with the agent's CA
//              and the site's local-network access given only by managed policies: every journey; the
//              same site as other.nobrix.test, outside the policy, does not reach the agent
//   granted    the public page without the local-network policy, the permission granted through
//              DevTools as the customer's Allow: readers, card and PIN
//   denied     the same with the permission denied: the page explains instead of hanging
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const s = require('./journey_support.js');

s.need({ chromium: true });
const { launchChromium, fetchFrom } = require('./chromium.js');

const mode = process.argv[2] || 'loopback';
const PUBLIC = 'https://bank.nobrix.test:8443';
const OTHER = 'https://other.nobrix.test:8443';
const origin = mode === 'loopback' ? s.BANK : PUBLIC;
const PIN = '123456';
// The bank's verdict on a verified TAC, as the page shows it (the journal's reason is 'TAC verified').
const TAC_VERIFIED = '交易驗證碼核對無誤，交易完成';
const prefix = mode === 'loopback' ? 'page' : `page-${mode}`;

// Waits until a step's section is no longer busy; its final state.
async function stepState(page, section, seconds = 90) {
  await page.waitForFunction((id) => document.getElementById(id).dataset.state !== 'busy', section,
    { timeout: seconds * 1000 });
  return page.getAttribute(`#${section}`, 'data-state');
}
async function text(page, id) {
  return (await page.textContent(`#${id}`)).trim();
}
async function notice(page) {
  return page.$eval('#notice', (n) => (n.hidden ? '' : n.textContent.trim()));
}
// A failure's notice stands in the step that failed, scrolled into view.
async function expectNoticeAt(page, section) {
  const where = await page.$eval('#notice', (n) => {
    const r = n.getBoundingClientRect();
    return { step: n.closest('section')?.id, hidden: n.hidden, top: Math.round(r.top), bottom: Math.round(r.bottom),
      viewport: window.innerHeight };
  });
  s.check(!where.hidden && where.step === section && where.top >= 0 && where.bottom <= where.viewport,
    `the failure is not shown at ${section}, in view: ${JSON.stringify(where)}`);
}
// While the agent's window waits for the customer, the step that opened it says so (nobrix.js's
// 'window-waiting'), in view; `text` is what it must say.
async function expectWindowWaiting(page, section, text, picture) {
  await page.waitForFunction((id) => {
    const n = document.getElementById('window-waiting');
    return !n.hidden && n.closest('section')?.id === id;
  }, section, { timeout: 15000 }).catch(() => {});
  const where = await page.$eval('#window-waiting', (n) => {
    const r = n.getBoundingClientRect();
    return { step: n.closest('section')?.id, hidden: n.hidden, text: n.textContent.trim(), top: Math.round(r.top),
      bottom: Math.round(r.bottom), viewport: window.innerHeight };
  });
  s.check(!where.hidden && where.step === section && where.text.includes(text) && where.top >= 0 &&
    where.bottom <= where.viewport, `the page does not say at ${section} that a window waits: ${JSON.stringify(where)}`);
  if (picture) await s.picture(page, picture, `#${section}`);
}
async function expectNoWindowWaiting(page) {
  const hidden = await page.$eval('#window-waiting', (n) => n.hidden);
  s.check(hidden, 'the page still says that a window waits after the window closed');
}
async function expectDone(page, section) {
  const state = await stepState(page, section);
  s.check(state === 'done', `${section} ended ${state}: ${await notice(page)}`);
}

// A transfer, fee or tax journey: the entry dialog answered with `actions(lists)`, the entry checked
// against `expected(lists)` ({shown: texts the page shows, amount, record: texts in the card's record}),
// then the PIN on the page, the re-insert dialog answered (the card pulled and put back), and the TAC
// verified by the bank and the record checked on the card. With cancelAtReinsert the customer cancels
// the re-insert confirmation instead: nothing is signed and the page and the bank say so.
async function paymentJourney(page, journey, kind, actions, expected, { cancelAtReinsert = false } = {}) {
  const before = (await s.bankTest('last')).dialog;
  await page.click(`#${journey}-start`);
  let dialog;
  for (let i = 0; i < 100 && !dialog; ++i) {
    const last = (await s.bankTest('last')).dialog;
    if (last && last.journey === journey && JSON.stringify(last) !== JSON.stringify(before)) dialog = last;
    else await new Promise((r) => setTimeout(r, 100));
  }
  s.check(dialog, 'the bank made no dialog description');
  const want = expected(dialog.lists);
  await expectWindowWaiting(page, `step-${journey}`, '交易視窗已開啟，請在該視窗完成操作；若看不到它，請查看工作列或切換視窗',
    `${prefix}-${journey}-window-waiting`);
  const answered = await s.answer(kind, [...actions(dialog.lists), `shot=dialog-${kind}.png`, 'confirm']);
  s.check(answered.ok, `the ${kind} dialog: ${answered.output}`);
  await page.waitForFunction((name) => document.getElementById(`${name}-entry`).children.length > 0 ||
    document.getElementById(`step-${name}`).dataset.state !== 'busy', journey, { timeout: 30000 });
  const entryState = await page.getAttribute(`#step-${journey}`, 'data-state');
  s.check(entryState !== 'failed', `the entry was not accepted: ${await notice(page)}`);
  await expectNoWindowWaiting(page);
  const entryText = await text(page, `${journey}-entry`);
  for (const value of want.shown) s.check(entryText.includes(value), `the page's entry lacks ${value}: ${entryText}`);
  await s.picture(page, `${prefix}-${journey}-entry`, `#step-${journey}`);

  const mark = s.cardCommands().length;
  await page.fill(`#${journey}-pin`, PIN);
  await page.click(`#${journey}-confirm`);
  await expectWindowWaiting(page, `step-${journey}`, '確認視窗（例如請您重新插入晶片卡）',
    journey === 'transfer' ? `${prefix}-${journey}-reinsert-waiting` : null);
  if (cancelAtReinsert) {
    const cancelled = await s.answer('reinsert', ['cancel']);
    s.check(cancelled.ok, `the re-insert dialog: ${cancelled.output}`);
    s.check(await stepState(page, `step-${journey}`) === 'failed', 'the page did not fail the cancelled transaction');
    const verdict = await text(page, `${journey}-verdict`);
    s.check(verdict !== TAC_VERIFIED, 'the page shows a verified TAC for a cancelled transaction');
    await expectNoticeAt(page, `step-${journey}`);
    await s.picture(page, `${prefix}-${journey}-cancelled`, `#step-${journey}`);
    await page.screenshot({ path: path.join(s.OUT, `${prefix}-${journey}-cancelled-viewport.png`) });
    const after = await s.cardCommandsWhen(mark, (c) => s.authorisedRecord(c) !== null);
    s.check(s.authorisedRecord(after) === null, 'the card was asked to sign a cancelled transaction');
    const entry = await s.journalEntry(journey, 'result');
    s.check(entry && !entry.ok, `the bank's journal does not record the failure: ${JSON.stringify(entry)}`);
    return;
  }
  const reinsert = await s.answer('reinsert',
    [`shot=dialog-${journey}-reinsert.png`, 'pull', 'wait=1200', 'insert', 'wait=1500',
      `shot=dialog-${journey}-reinsert-back.png`, 'confirm']);
  s.check(reinsert.ok, `the re-insert dialog: ${reinsert.output}`);
  await expectDone(page, `step-${journey}`);
  await expectNoWindowWaiting(page);
  const verdict = await text(page, `${journey}-verdict`);
  s.check(verdict === TAC_VERIFIED, `the page shows the verdict "${verdict}"`);
  await s.picture(page, `${prefix}-${journey}-done`, `#step-${journey}`);

  const commands = await s.cardCommandsWhen(mark, (c) => s.authorisedRecord(c) !== null);
  s.check(s.verifiedPinBlocks(commands).includes(s.pinBlock(PIN)), 'the card was not asked to verify the PIN');
  const record = s.authorisedRecord(commands);
  s.check(record, 'the card was not asked to authorise a record');
  // The amount in cents, 14 digits, after the 4-digit transaction code.
  const amount = `${want.amount}00`.padStart(14, '0');
  s.check(record.slice(4, 18) === amount, `the card's record has the amount ${record.slice(4, 18)}, not ${amount}`);
  for (const value of want.record) s.check(record.includes(value), `the card's record lacks ${value}: ${record}`);
  const entry = await s.journalEntry(journey, 'result');
  s.check(entry && entry.ok && entry.reason === 'TAC verified', `the bank's journal: ${JSON.stringify(entry)}`);
}

async function main() {
  const steps = new s.Steps();
  const browser = await launchChromium({
    hostMap: { 'bank.nobrix.test': '127.0.0.1', 'other.nobrix.test': '127.0.0.1' },
    publicAddresses: mode === 'loopback' ? [] : ['127.0.0.1:8443'],
  });
  const { page } = browser;
  page.setDefaultTimeout(30000);
  try {
    if (mode === 'granted' || mode === 'denied') {
      // The customer's answer to the permission prompt, for the page's browser context.
      const { targetInfo } = await (await browser.context.newCDPSession(page)).send('Target.getTargetInfo');
      const cdp = await browser.browser.newBrowserCDPSession();
      await cdp.send('Browser.setPermission', {
        permission: { name: 'loopback-network' }, setting: mode, origin: PUBLIC,
        browserContextId: targetInfo.browserContextId,
      });
    }
    await steps.run('page', [], async () => {
      await page.goto(`${origin}/`);
      await s.picture(page, `${prefix}-start`);
    });

    if (mode === 'denied') {
      await steps.run('connect refused with an explanation', ['page'], async () => {
        await page.click('#connect');
        const state = await stepState(page, 'step-connect', 60);
        const shown = await notice(page);
        await s.picture(page, `${prefix}-connect`, '#notice');
        s.check(state === 'failed', `connecting ended ${state}`);
        s.check(/封鎖/.test(shown) && /允許/.test(shown), `the page does not explain the denied permission: "${shown}"`);
      });
      return steps;
    }

    await steps.run('connect', ['page'], async () => {
      await page.click('#connect');
      await expectDone(page, 'step-connect');
      s.check(/57621/.test(await text(page, 'connect-result')), 'the page names no agent address');
    });
    await steps.run('readers and card', ['connect'], async () => {
      await page.click('#list-readers');
      await expectDone(page, 'step-card');
      const readers = await page.$$eval('#reader-select option', (o) => o.map((x) => x.value));
      s.check(readers.includes('Nobrix Demo Reader 00 00'), `readers listed: ${readers}`);
      await page.selectOption('#reader-select', 'Nobrix Demo Reader 00 00');
      await page.click('#connect-card');
      await expectDone(page, 'step-card');
      s.check(/^[0-9A-F]{16}$/.test(await text(page, 'card-serial')), 'no card number shown');
      s.check(await text(page, 'card-verdict') === '本行晶片金融卡', 'the bank did not accept the card');
      await s.picture(page, `${prefix}-card`, '#step-card');
    });
    await steps.run('PIN verification', ['readers and card'], async () => {
      // The PIN field is masked, and is no password field that a browser would offer to save.
      const field = await page.$eval('#pin-input', (i) => ({ type: i.type, mask: getComputedStyle(i).webkitTextSecurity }));
      s.check(field.type !== 'password' && field.mask === 'disc', `the PIN field: ${JSON.stringify(field)}`);
      // A wrong PIN first: the card refuses it, and the page says so at the step.
      let mark = s.cardCommands().length;
      await page.fill('#pin-input', '654321');
      await page.click('#pin-verify');
      s.check(await stepState(page, 'step-pin') === 'failed', 'a wrong PIN was not refused');
      const wrong = await s.cardCommandsWhen(mark, (c) => s.verifiedPinBlocks(c).includes(s.pinBlock('654321')));
      s.check(s.verifiedPinBlocks(wrong).includes(s.pinBlock('654321')), 'the wrong PIN never reached the card');
      await expectNoticeAt(page, 'step-pin');
      s.check(/密碼錯誤/.test(await notice(page)), `the notice: ${await notice(page)}`);
      await s.picture(page, `${prefix}-pin-wrong`, '#step-pin');
      mark = s.cardCommands().length;
      await page.fill('#pin-input', PIN);
      await page.click('#pin-verify');
      await expectDone(page, 'step-pin');
      const right = await s.cardCommandsWhen(mark, (c) => s.verifiedPinBlocks(c).includes(s.pinBlock(PIN)));
      s.check(s.verifiedPinBlocks(right).includes(s.pinBlock(PIN)), 'the card was not asked to verify the PIN');
      const entry = await s.journalEntry('pin', 'result');
      s.check(entry && entry.ok, `the bank's journal: ${JSON.stringify(entry)}`);
      await s.picture(page, `${prefix}-pin`, '#step-pin');
    });
    if (mode === 'granted') return steps;

    const transfer = [() => ['list=1028:1', 'list=1029:1', 'type=1032:1500'], (lists) => {
      const payee = s.itemFields(lists.designated[0]).account;
      return { shown: [payee, '1,500'], amount: '1500', record: [payee, debitAccount(lists)] };
    }];
    if (mode === 'loopback') {
      await steps.run('transfer cancelled at the re-insert confirmation', ['PIN verification'],
        () => paymentJourney(page, 'transfer', 'transfer', ...transfer, { cancelAtReinsert: true }));
    }
    await steps.run('transfer', ['PIN verification'], () => paymentJourney(page, 'transfer', 'transfer', ...transfer));
    await steps.run('fee payment', ['PIN verification'], () => paymentJourney(page, 'fee', 'fee',
      (lists) => [`list=1028:1`, `list=1029:${feeBankIndex(lists) + 1}`, 'keypad=9876543210123', 'type=1032:820'],
      (lists) => ({ shown: ['9876543210123', '820'], amount: '820', record: [debitAccount(lists)] })));
    await steps.run('tax payment', ['PIN verification'], () => paymentJourney(page, 'tax', 'tax',
      (lists) => {
        const { group, item } = taxItem(lists);
        return ['list=1028:1', `list=1029:${group}`, `list=1030:${item}`, 'keypad=20261215001', 'type=1032:3600',
          'type=1033:151231'];
      },
      (lists) => ({ shown: ['20261215001', '3,600'], amount: '3600', record: ['20261215001', debitAccount(lists)] })));
    await steps.run('account inquiry', ['PIN verification'], async () => {
      await page.click('#inquiry-start');
      await page.waitForSelector('#inquiry-pad:not([hidden])');
      const { keypad } = await s.bankTest('last');
      await s.picture(page, `${prefix}-inquiry-keypad`, '#step-inquiry');
      for (const digit of PIN) await page.click(`#inquiry-keypad > :nth-child(${keypad.indexOf(digit) + 1})`);
      const mark = s.cardCommands().length;
      await page.click('#inquiry-submit');
      await expectDone(page, 'step-inquiry');
      s.check(await text(page, 'inquiry-verdict') === TAC_VERIFIED, 'the bank did not verify the TAC');
      const commands = await s.cardCommandsWhen(mark, (c) => s.verifiedPinBlocks(c).includes(s.pinBlock(PIN)));
      s.check(s.verifiedPinBlocks(commands).includes(s.pinBlock(PIN)), 'the card did not get the PIN typed on the page');
      const entry = await s.journalEntry('inquiry', 'result');
      s.check(entry && entry.ok && entry.reason === 'TAC verified', `the bank's journal: ${JSON.stringify(entry)}`);
      await s.picture(page, `${prefix}-inquiry`, '#step-inquiry');
    });
    if (mode === 'loopback') await steps.run('timing', ['connect'], () => timing(page));
    if (mode === 'policy') {
      // The same site under a name outside the policy does not reach the agent.
      await steps.run('outside the policy refused', ['page'], async () => {
        await page.goto(`${OTHER}/`);
        const result = await fetchFrom(page, `${s.AGENT}/x?a0=o&a1=get&a2=GetAPIVersion`);
        s.check(!result.ok, `a page outside the policy reached the agent: ${JSON.stringify(result)}`);
      });
    }
    return steps;
  } finally {
    await browser.close();
  }
}

// The debit account the dialogs preselect (the bank's description makes the first account the default).
function debitAccount(lists) {
  return s.itemFields(lists.accounts[0]).account;
}

// The fee dialog's banks: a bank other than the home bank, so the record is the fee record.
function feeBankIndex(lists) {
  const index = lists.banks.findIndex((item) => s.itemFields(item).bank !== '999');
  return index < 0 ? 0 : index;
}
// The first tax item outside the identity-number codes (15001, 15031, 15032): its group's and its own
// position in the dialog's lists (0 is the prompt: the bank's first group, and each group's first item).
function taxItem(lists) {
  for (let g = 0; g < lists.groups.length; ++g) {
    const items = lists.groups[g].items;
    for (let i = 0; i < items.length; ++i) {
      const code = s.itemFields(items[i]).taxCode;
      if (!['15001', '15031', '15032'].includes(code)) return { group: g + 1, item: i + 1 };
    }
  }
  throw new Error('no tax item with a payment number in the dialog');
}

// Median of 20 AtmEcho calls from the page (fetch) and from curl; printed, never judged.
async function timing(page) {
  const url = `${s.AGENT}/x?a0=${encodeURIComponent(origin)}&a1=get&a2=AtmEcho`;
  const fromPage = await page.evaluate(async (target) => {
    const times = [];
    for (let i = 0; i < 20; ++i) {
      const start = performance.now();
      await (await fetch(target, { cache: 'no-store' })).text();
      times.push(performance.now() - start);
    }
    return times;
  }, url);
  const fromCurl = [];
  for (let i = 0; i < 20; ++i) {
    const seconds = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total}', '--max-time', '10',
      '--cacert', `${process.env.NOBRIX_DEPLOYMENT}/bank/ca.pem`, '-H', `Origin: ${origin}`, '-A', 'Mozilla/5.0 Chrome/120.0', url]);
    fromCurl.push(Number(seconds) * 1000);
  }
  const line = `timing: AtmEcho median of 20 from the page ${s.median(fromPage).toFixed(2)} ms, ` +
    `from curl ${s.median(fromCurl).toFixed(2)} ms`;
  console.log(line);
  // Also kept beside the pictures: the test command prints it after the run, whether the test passed or not.
  fs.writeFileSync(path.join(s.OUT, 'timing.txt'), `${line}\n`);
}

main().then((steps) => steps.finish(), (e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exit(1);
});
