// The demo console in headless Chromium: finds the simulated R.Evod, deploys
// the cloud library through the firmware confirmation, saves the device back
// to the cloud, reads and changes a setting, joins a Wi-Fi network and
// replaces a stem live, each to its end as the page shows it, and shows a bad
// plan's error in words.
//
//   node console_test.js URL        (CHROMIUM: the browser)
'use strict';
const { chromium } = require('playwright-core');

const url = process.argv[2];
const started = Date.now();
const step = (what) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${what}`);

// The bar's value and maximum.
const barOf = (page, id) => page.$eval(id, (p) => [p.value, p.max]);
// Waits for a detail line to end as ok or error; fails with its words on error.
async function outcome(page, id, what, timeout) {
  await page.waitForSelector(`${id}.ok, ${id}.error`, { timeout });
  const text = await page.textContent(id);
  if (await page.$(`${id}.error`)) throw new Error(`${what}: ${text}`);
  return text;
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const pageErrors = [];
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(url);
    await page.waitForFunction(() => /^v\d/.test(document.getElementById('agent').textContent));

    step('devices');
    await page.click('#find');
    await page.waitForSelector('#device-list li', { timeout: 10000 });
    if (await page.inputValue('#host') !== '127.0.0.1') throw new Error('the found device did not fill in its address');

    step('deploy with the firmware confirmation');
    await page.click('#deploy-start');
    await page.waitForSelector('#deploy-confirm:not([hidden])', { timeout: 20000 });
    const question = await page.textContent('#deploy-confirm-text');
    if (!question.includes('5.1.0') || !question.includes('5.0.5')) throw new Error('confirmation text: ' + question);
    await page.click('#deploy-yes');
    await outcome(page, '#deploy-detail', 'deploy', 30000);
    const dl = await barOf(page, '#deploy-dl');
    if (!(dl[1] > 1000000 && dl[0] === dl[1])) throw new Error('deploy download bar ' + dl);
    const up = await barOf(page, '#deploy-up');
    if (!(up[1] > 1 && up[0] === up[1])) throw new Error('deploy upload bar ' + up);

    step('pull');
    await page.waitForFunction(() => !document.getElementById('pull-start').disabled);
    // The R.Evod reboots after the restore; the pull waits for it.
    await page.click('#pull-start');
    const pulled = await outcome(page, '#pull-detail', 'pull', 30000);
    const songs = await barOf(page, '#pull-songs');
    if (!(songs[1] === 3 && songs[0] === 3)) throw new Error(`pull read ${songs} songs, the deployed library has 3`);
    if (!/version 1/.test(pulled)) throw new Error('pull: ' + pulled);

    step('settings');
    await page.click('#settings-read');
    await page.waitForFunction(() => document.querySelectorAll('#settings-table tr').length > 0, null, { timeout: 10000 });
    await page.selectOption('#setting-name', 'device_name');
    await page.fill('#setting-value', 'Stage Left');
    await page.click('#setting-save');
    await outcome(page, '#settings-detail', 'settings', 10000);
    const shown = await page.$$eval('#settings-table tr', (rows) => rows.map((r) => r.textContent));
    if (!shown.some((t) => t.includes('device_name') && t.includes('Stage Left'))) throw new Error('settings: ' + shown);

    step('Wi-Fi');
    await page.selectOption('#ssid', 'Venue-Guest');
    await page.click('#wifi-join');
    await outcome(page, '#wifi-detail', 'Wi-Fi', 10000);

    step('live apply: a new stem');
    await page.click('#apply-start');
    const applied = await outcome(page, '#apply-detail', 'apply', 20000);
    if (!/Applied: 1 audio/.test(applied)) throw new Error('apply: ' + applied);

    step('an error in words');
    await page.fill('#plan', '{"live_safe": true,');
    await page.click('#apply-start');
    await page.waitForSelector('#apply-detail.error');
    if (!/not valid JSON/.test(await page.textContent('#apply-detail'))) throw new Error('no worded error');
    if (pageErrors.length) throw new Error('page errors: ' + pageErrors.join('; '));
    step('all done');
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error('console test failed: ' + e.message); process.exit(1); });
