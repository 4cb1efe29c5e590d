// The demo console in headless Chromium, as a musician uses it.
//
// At 1600 px: finds the simulated R.Evod (its name and firmware shown),
// deploys the cloud library after the page's warning and through the firmware
// confirmation, saves the device back to the cloud, changes a setting through
// its form, joins a Wi-Fi network and keeps it selected, and shows a bad
// plan's error in words. At both 1600 px and 390 px: the settings form shows
// the R.Evod refusing a bad value in its words, a live apply is picked from
// the R.Evod's songs and the cloud's stems, previewed and applied, and an
// apply whose stem the cloud does not have says so by name. The page never
// scrolls sideways; screenshots of both widths go to ARTIFACTS_DIR.
//
//   node console_test.js URL ARTIFACTS_DIR        (CHROMIUM: the browser)
'use strict';
const path = require('path');
const fs = require('fs');
const { chromium } = require('playwright-core');

const url = process.argv[2];
const artifacts = process.argv[3];
const started = Date.now();
const step = (what) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${what}`);
const check = (ok, what) => { if (!ok) throw new Error(what); };

// The bar's value and maximum.
const barOf = (page, id) => page.$eval(id, (p) => [p.value, p.max]);
// Waits for a detail line to end as ok or error; fails with its words on error.
async function outcome(page, sel, what, timeout) {
  await page.waitForSelector(`${sel}.ok, ${sel}.error`, { timeout });
  const text = await page.textContent(sel);
  if (await page.$(`${sel}.error`)) throw new Error(`${what}: ${text}`);
  return text;
}
// Waits for a detail line to end as an error; gives its words.
async function failure(page, sel, what, timeout) {
  await page.waitForSelector(`${sel}.ok, ${sel}.error`, { timeout });
  const text = await page.textContent(sel);
  check(await page.$(`${sel}.error`), `${what} should have failed, the page says: ${text}`);
  return text;
}
async function noSideways(page, where) {
  const [scroll, client] = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  check(scroll <= client, `${where}: the page is ${scroll} px wide in a ${client} px window`);
}
// A call to the agent from the page, as the page makes them; the answer's JSON.
const agentPost = (page, route, body) => page.evaluate(async ([r, b]) => {
  const res = await fetch('http://127.0.0.1:' + location.port + r, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
  return res.json();
}, [route, body]);
const idle = (page) => page.waitForFunction(() => !document.getElementById('apply-start').disabled, null, { timeout: 30000 });

async function findDevice(page) {
  await page.click('#find');
  await page.waitForSelector('#device-list li.chosen .sub', { timeout: 10000 });
  await page.waitForFunction(() => /firmware \d/.test(document.querySelector('#device-list li').textContent), null, { timeout: 10000 });
  check(await page.inputValue('#host') === '127.0.0.1', 'the found device did not fill in its address');
  return page.textContent('#device-list li');
}

// The flows each width shows.
async function settingsRefuseABadValue(page, width) {
  step(`${width} px: the settings form refuses a bad value`);
  await idle(page);
  await page.waitForSelector('.setting[data-name="brightness"] input[type=number]');
  check(await page.$eval('#setting-version', (e) => e.readOnly), 'the firmware version is editable');
  check(!(await page.$('.setting[data-name="version"] button')), 'the firmware version has a Save button');
  await page.selectOption('#setting-language', 'it');
  await page.click('.setting[data-name="language"] button');
  await outcome(page, '.setting[data-name="language"] .msg', 'language it', 10000);
  check(await page.inputValue('#setting-language') === 'it', 'the language was not saved');
  const before = await page.inputValue('#setting-brightness');
  await page.fill('#setting-brightness', '-3');
  await page.click('.setting[data-name="brightness"] button');
  const said = await failure(page, '.setting[data-name="brightness"] .msg', 'brightness -3', 10000);
  check(/Brightness must be a whole number from 0 to 100/.test(said), 'brightness -3 refused in other words: ' + said);
  await noSideways(page, `${width} px, a refused setting`);
  const stored = (await agentPost(page, '/revod/settings/get', { host: '127.0.0.1' })).config.brightness;
  check(stored === before, `the refused brightness was stored: ${stored}, was ${before}`);
}

async function applyFromLists(page, width, song, track, stem) {
  step(`${width} px: a live apply picked from lists`);
  await idle(page);
  await page.click('#apply-lists');
  await outcome(page, '#apply-lists-msg', 'reading the libraries', 15000);
  await page.selectOption('#apply-song', { label: song });
  await page.selectOption('#apply-track', { label: track });
  await page.selectOption('#apply-stem', stem);
  const plan = await page.textContent('#apply-preview');
  check(plan.includes(`Replace the audio of “${track}” in “${song}” with “${stem}” from the cloud.`), 'preview: ' + plan);
  await noSideways(page, `${width} px, the plan's preview`);
  await page.click('#apply-start');
  const applied = await outcome(page, '#apply-detail', 'apply', 20000);
  check(/Applied: 1 audio/.test(applied), 'apply: ' + applied);
}

async function applyMissingStem(page, width, song, track) {
  step(`${width} px: an apply whose stem the cloud does not have`);
  await idle(page);
  await page.click('#apply-lists');
  await outcome(page, '#apply-lists-msg', 'reading the libraries', 15000);
  await page.selectOption('#apply-song', { label: song });
  await page.selectOption('#apply-track', { label: track });
  // The power user's box names a take that was never uploaded.
  await page.click('#apply-json summary');
  const stems = JSON.parse(await page.inputValue('#stems'));
  const key = Object.keys(stems)[0];
  await page.fill('#stems', JSON.stringify({ [key]: 'Keys (take 9).wav' }));
  check((await page.textContent('#apply-preview')).includes('“Keys (take 9).wav”'), 'the preview did not follow the JSON');
  await page.click('#apply-start');
  const said = await failure(page, '#apply-detail', 'apply of a missing stem', 20000);
  check(said.includes('The cloud library has no stem “Keys (take 9).wav”'), 'missing stem said as: ' + said);
  check(!/HTTP|\{|https?:/.test(said), 'missing stem said with technical words: ' + said);
  await noSideways(page, `${width} px, a failed apply`);
  await page.click('#apply-json summary');
}

(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const pageErrors = [];
  let current = null;  // the page being driven, for a screenshot when a step fails
  // The console in a window of this size, once the agent answered it.
  const open = async (width, height) => {
    const p = await browser.newPage({ viewport: { width, height } });
    p.on('pageerror', (e) => pageErrors.push(e.message));
    await p.goto(url);
    await p.waitForFunction(() => /^v\d/.test(document.getElementById('agent').textContent));
    return p;
  };
  try {
    // ---- 1600 px: everything, from a fresh R.Evod ----
    const page = current = await open(1600, 1000);

    step('1600 px: devices');
    const line = await findDevice(page);
    check(/R\.Evod Demo/.test(line) && /firmware 5\.0\.5/.test(line) && /127\.0\.0\.1/.test(line), 'device entry: ' + line);

    step('1600 px: a deploy warns first; Cancel is neutral');
    await page.click('#deploy-start');
    await page.waitForSelector('#deploy-warn:not([hidden])');
    check(/replaces everything on “R\.Evod Demo”/.test(await page.textContent('#deploy-warn-text')), 'no overwrite warning');
    await page.click('#deploy-cancel');
    await page.waitForSelector('#deploy-detail.neutral');

    step('1600 px: deploy with the firmware confirmation');
    await page.click('#deploy-start');
    await page.click('#deploy-go');
    await page.waitForSelector('#deploy-confirm:not([hidden])', { timeout: 20000 });
    const question = await page.textContent('#deploy-confirm-text');
    check(question.includes('5.1.0') && question.includes('5.0.5'), 'confirmation text: ' + question);
    await page.click('#deploy-yes');
    await outcome(page, '#deploy-detail', 'deploy', 30000);
    const dl = await barOf(page, '#deploy-dl');
    check(dl[1] > 1000000 && dl[0] === dl[1], 'deploy download bar ' + dl);
    const up = await barOf(page, '#deploy-up');
    check(up[1] > 1 && up[0] === up[1], 'deploy upload bar ' + up);

    step('1600 px: pull');
    await page.waitForFunction(() => !document.getElementById('pull-start').disabled, null, { timeout: 70000 });
    await page.waitForFunction(() => /firmware 5\.1\.0/.test(document.querySelector('#device-list li').textContent));
    await page.click('#pull-start');
    const pulled = await outcome(page, '#pull-detail', 'pull', 30000);
    const songs = await barOf(page, '#pull-songs');
    check(songs[1] === 3 && songs[0] === 3, `pull read ${songs} songs, the deployed library has 3`);
    check(/version 1/.test(pulled), 'pull: ' + pulled);

    step('1600 px: a setting saved through its form');
    await idle(page);
    await page.fill('#setting-device_name', 'Stage Left');
    await page.click('.setting[data-name="device_name"] button');
    await outcome(page, '.setting[data-name="device_name"] .msg', 'device name', 10000);
    check(await page.inputValue('#setting-device_name') === 'Stage Left', 'the name was not read back');
    check(/Stage Left/.test(await page.textContent('#device-list li')), 'the device list kept the old name');
    await settingsRefuseABadValue(page, 1600);

    step('1600 px: Wi-Fi');
    check(/82%/.test(await page.textContent('#wifi-list li[data-ssid="Studio"]')), 'no signal shown');
    await page.click('#wifi-list li[data-ssid="Backstage"]');
    await page.click('#wifi-join');
    const refused = await failure(page, '#wifi-detail', 'joining Backstage without its password', 30000);
    check(/“Backstage” needs a password/.test(refused), 'join failure: ' + refused);
    check(await page.inputValue('#ssid') === 'Backstage', 'the picked network lost its selection');
    await page.click('#wifi-list li[data-ssid="Studio"]');
    await page.click('#wifi-join');
    await outcome(page, '#wifi-detail', 'Wi-Fi', 30000);
    await page.click('#settings-read');
    await page.waitForFunction(() => /Joined to “Studio”/.test(document.getElementById('wifi-now').textContent));
    check(await page.inputValue('#ssid') === 'Studio', 'the joined network is not selected after reading again');
    check(await page.$('#wifi-list li.chosen[data-ssid="Studio"]'), 'the joined network is not marked');

    // The deployed library's first song is the cloud's.
    const firstSong = (await agentPost(page, '/revod/library', { host: '127.0.0.1' })).songs[0];
    const song = firstSong.name;
    const keys = firstSong.tracks.find((t) => t.name === 'Keys') || firstSong.tracks[firstSong.tracks.length - 1];
    await applyFromLists(page, 1600, song, keys.name, keys.name + ' (take 2).wav');
    await applyMissingStem(page, 1600, song, keys.name);
    await noSideways(page, '1600 px');
    await page.screenshot({ path: path.join(artifacts, 'console-1600.png'), fullPage: true });

    step('1600 px: an error in words');
    await page.click('#apply-json summary');
    await page.fill('#plan', '{"live_safe": true,');
    await page.click('#apply-start');
    await page.waitForSelector('#apply-detail.error');
    check(/not valid JSON/.test(await page.textContent('#apply-detail')), 'no worded error');
    await page.fill('#plan', '{"live_safe": true, "songs_changed": []}');
    await page.click('#apply-json summary');
    await noSideways(page, '1600 px, a bad plan');

    // ---- 390 px: a phone ----
    const phone = current = await open(390, 844);
    step('390 px: devices');
    check(/Stage Left/.test(await findDevice(phone)), 'the renamed device is not shown by its name');
    await noSideways(phone, '390 px, the device list');
    await settingsRefuseABadValue(phone, 390);
    const bass = firstSong.tracks.find((t) => t.name === 'Bass') || firstSong.tracks[0];
    await applyFromLists(phone, 390, song, bass.name, bass.name + ' (take 2).wav');
    await applyMissingStem(phone, 390, song, bass.name);
    await noSideways(phone, '390 px');
    await phone.screenshot({ path: path.join(artifacts, 'console-390.png'), fullPage: true });

    check(!pageErrors.length, 'page errors: ' + pageErrors.join('; '));
    step('all done');
  } catch (e) {
    if (current) {
      const w = current.viewportSize().width;
      await current.screenshot({ path: path.join(artifacts, `console-${w}-failed.png`), fullPage: true }).catch(() => {});
    }
    throw e;
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error('console test failed: ' + e.message); process.exit(1); });
