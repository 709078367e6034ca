// run_page.js: the demo bank page that scripts/run serves, in headless Chromium with a fresh profile and
// $HOME's certificate stores: connect to the agent, list the readers, read the card.
'use strict';
const { launchChromium } = require('../../testing/browser/chromium.js');

(async () => {
  const browser = await launchChromium();
  try {
    const page = browser.page;
    const settled = (step) => page.waitForFunction((id) => !['idle', 'busy'].includes(document.getElementById(id).dataset.state),
      step, { timeout: 30000 }).then(() => page.$eval(`#${step}`, (e) => e.dataset.state));
    await page.goto('http://127.0.0.1:8080/');
    await page.click('#connect');
    const connected = await settled('step-connect');
    console.log(`connect: ${connected} ${await page.$eval('#connect-result', (e) => e.textContent)}`);
    if (connected !== 'done') throw new Error('the page did not reach the agent');
    await page.click('#list-readers');
    await page.waitForFunction(() => !document.getElementById('reader-select').disabled, null, { timeout: 30000 });
    const readers = await page.$$eval('#reader-select option', (options) => options.map((o) => o.textContent));
    console.log(`readers: ${readers.join(', ')}`);
    if (!readers.includes('Nobrix Demo Reader 00 00')) throw new Error('no demonstration reader');
    await page.selectOption('#reader-select', { label: 'Nobrix Demo Reader 00 00' });
    await page.click('#connect-card');
    await page.waitForFunction(() => /^[0-9A-F]{16}$/.test(document.getElementById('card-serial').textContent.trim()),
      null, { timeout: 30000 });
    console.log(`card number: ${await page.$eval('#card-serial', (e) => e.textContent.trim())}`);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(`FAILED: ${e.message}`);
  process.exit(1);
});
