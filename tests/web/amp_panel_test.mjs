// The amp panel as a player meets it in the demo: headless Chromium driven
// by playwright-core against the demo's agent (amp_panel_test.sh starts it,
// with its own JACK server and the looped demo guitar in the engine's input).
// The whole walk runs once at a phone's width (390 px) and once at a
// desktop's (1600 px); at every step the page must fit its width without
// horizontal scrolling, and a screenshot of each step goes to GV_ARTIFACTS.
//
//   node amp_panel_test.mjs AMP_URL
// Environment: GV_NODE_MODULES (playwright-core), CHROMIUM (the browser),
// GV_ARTIFACTS (screenshots), GV_DEMO_HOME (the demo agent's home folder),
// GV_DEMO_JACK, GV_DEMO_JACK_PID, GV_DEMO_GUITAR_PID (the demo's JACK server
// and guitar), GV_DEMO_GUITAR and GV_DEMO_GUITAR_WAV (the guitar's program and
// phrase). The script starts the browser and, after it quit the demo's JACK
// server, new servers and guitars of the same names; it ends them all.

import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";

const AMP_URL = process.argv[2];
const BASE = new URL(AMP_URL).origin;
const ARTIFACTS = process.env.GV_ARTIFACTS;
const PRESETS_FILE = path.join(process.env.GV_DEMO_HOME, "gigvane", "amp_presets.json");
// The notes of the demo's guitar phrase (tools/demo_library/demo_audio.cc).
const PHRASE_NOTES = ["E2", "A2", "D3", "G3", "B3", "E4"];
const started = Date.now();

function log(msg) { console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${msg}`); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 10000, every = 100) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}
const getJson = async (p) => (await fetch(BASE + p)).json();
const postJson = async (p, body) => (await fetch(BASE + p, { method: "POST", body: JSON.stringify(body), headers: { "Content-Type": "application/json", Origin: BASE } })).json();

// The demo's JACK server and guitar: quit under the running amp, then started
// anew under the same name (what a player does after the server crashed).
const audio = { name: process.env.GV_DEMO_JACK, jack: Number(process.env.GV_DEMO_JACK_PID), guitar: Number(process.env.GV_DEMO_GUITAR_PID), own: [] };
const jackRunning = () => spawnSync("jack_wait", ["-s", audio.name, "-c"], { encoding: "utf8" }).stdout.trim() === "running";
async function quitJack() {
  for (const pid of [audio.guitar, audio.jack]) { try { process.kill(pid, "SIGTERM"); } catch (e) { /* already gone */ } }
  await until("the JACK server to quit", () => !jackRunning());
}
async function startJack() {
  const jack = spawn("jackd", ["-n", audio.name, "-S", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"], { stdio: "ignore" });
  audio.own.push(jack);
  audio.jack = jack.pid;
  await until("a new JACK server", () => jackRunning(), 10000, 50);
  const guitar = spawn(process.env.GV_DEMO_GUITAR, [process.env.GV_DEMO_GUITAR_WAV], {
    env: { ...process.env, JACK_DEFAULT_SERVER: audio.name, JACK_NO_START_SERVER: "1" }, stdio: ["ignore", "pipe", "ignore"] });
  audio.own.push(guitar);
  audio.guitar = guitar.pid;
  let out = "";
  guitar.stdout.on("data", (d) => { out += d; });
  await until("the guitar to loop again", () => /loops/.test(out));
}
async function endOwnAudio() {
  for (const p of audio.own.reverse()) {
    if (p.exitCode !== null || p.signalCode !== null) continue;
    const ended = new Promise((r) => p.once("exit", r));
    p.kill("SIGTERM");
    await Promise.race([ended, sleep(5000)]);
    if (p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
  }
}

// A 16-bit WAV file: `ch` channels of a tone at `hz` with a slow tremolo.
function toneWav(file, seconds, hz, ch = 2) {
  const sr = 48000, n = Math.round(sr * seconds);
  const buf = Buffer.alloc(44 + n * ch * 2);
  buf.write("RIFF", 0); buf.writeUInt32LE(36 + n * ch * 2, 4); buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(ch, 22); buf.writeUInt32LE(sr, 24);
  buf.writeUInt32LE(sr * ch * 2, 28); buf.writeUInt16LE(ch * 2, 32); buf.writeUInt16LE(16, 34);
  buf.write("data", 36); buf.writeUInt32LE(n * ch * 2, 40);
  for (let i = 0; i < n; i++) {
    const s = 0.3 * Math.sin(2 * Math.PI * hz * i / sr) * (0.75 + 0.25 * Math.sin(2 * Math.PI * 3 * i / sr));
    for (let c = 0; c < ch; c++) buf.writeInt16LE(Math.round(s * 32767), 44 + (i * ch + c) * 2);
  }
  fs.writeFileSync(file, buf);
}

async function walk(browser, width, tmp) {
  const tag = `${width}`;
  const context = await browser.newContext({ viewport: { width, height: width < 600 ? 844 : 1000 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  let shot = 0;
  // Every step: the page fits its width, and a screenshot for a person to look at.
  const step = async (name) => {
    const over = await page.evaluate(() => {
      const doc = document.documentElement;
      const wide = [...document.querySelectorAll("body *")].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.right > doc.clientWidth + 1 && !el.closest(".board");
      }).slice(0, 5).map((el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className}`);
      return { scroll: doc.scrollWidth, client: doc.clientWidth, wide };
    });
    assert.ok(over.scroll <= over.client, `${name} at ${width} px: the page is ${over.scroll} px wide (${over.wide.join(", ")})`);
    shot += 1;
    await page.screenshot({ path: path.join(ARTIFACTS, `amp-panel-${tag}-${shot}-${name}.png`), fullPage: true });
  };
  const pick = async (sel, re) => {
    const value = await page.$eval(sel, (s, src) => { const o = [...s.options].find((x) => new RegExp(src).test(x.textContent)); return o ? o.value : null; }, re.source);
    assert.ok(value !== null, `no option matching ${re} in ${sel}`);
    await page.selectOption(sel, value);
    return value;
  };
  const reload = async () => { await page.reload(); await page.waitForSelector("body[data-ready=true]", { timeout: 10000 }); };

  await page.goto(AMP_URL);
  await page.waitForSelector("body[data-ready=true]", { timeout: 10000 });
  await page.waitForFunction(() => /Start the amp to tune/.test(document.getElementById("tuner-hint").textContent));
  await step("first-run");

  // The demo cloud's model pack: download, install, and its captures at once.
  await page.click("#models-get");
  await page.waitForFunction(() => [...document.querySelectorAll(".toast.info")].some((t) => /Model pack v1\.0 installed/.test(t.textContent)), null, { timeout: 30000 });
  await page.waitForFunction(() => /Ready — model pack v1\.0/.test(document.getElementById("models-line").textContent), null, { timeout: 30000 });
  await page.waitForFunction(() => [...document.querySelectorAll("#amp-pick option")].some((o) => /Studio Crunch/.test(o.textContent)), null, { timeout: 5000 });
  assert.equal((await getJson("/amp/models")).installed, "1.0");
  log(`${tag}: model pack installed`);

  // An amp and a cabinet, the system's default devices, then START.
  await page.selectOption("#in-dev", "");
  await page.selectOption("#out-dev", "");
  await page.selectOption("#sr", "48000");
  await page.selectOption("#block", "256");
  const amp = await pick("#amp-pick", /Studio Crunch/);
  const cab = await pick("#cab-pick", /4x12 Closed Back/);
  await until("the amp choice", async () => { const s = await getJson("/amp/state"); return s.amp === amp && s.cab === cab; });
  await page.click("#power");
  await page.waitForSelector("#power[aria-pressed=true]", { timeout: 20000 });
  let st = await getJson("/amp/state");
  assert.equal(st.running, true, JSON.stringify(st));
  assert.equal(st.in, null);
  log(`${tag}: running on the default devices: ${st.mode} ${st.sr} Hz block ${st.block}`);

  // The demo guitar: meters that move, a tuner that names its notes, a DSP load.
  const readings = new Set();
  await until("the input meter to move", async () => {
    readings.add(await page.getAttribute("#meter-in", "aria-valuetext"));
    return [...readings].filter((r) => r && r !== "silent").length >= 3;
  }, 10000, 120);
  const notes = new Set();
  await until("the tuner to name two notes of the phrase", async () => {
    const label = (await page.getAttribute("#tuner-note", "aria-label")) || "";
    const m = /^([A-G]#?\d),/.exec(label);
    if (m) notes.add(m[1]);
    return [...notes].filter((n) => PHRASE_NOTES.includes(n)).length >= 2;
  }, 20000, 100);
  await page.waitForFunction(() => /^\d+ %$/.test(document.querySelector("#lcd-load span").textContent));
  log(`${tag}: tuner named ${[...notes].join(" ")}`);
  await step("playing");

  // The input while running: the demo guitar's own JACK device (two devices,
  // so two streams whose block the engine chooses); then the block size while
  // running: the engine restarts with it and the display follows.
  const guitarIn = await pick("#in-dev", /gvguitar/);
  await until("the engine on the guitar's device", async () => { const s = await getJson("/amp/state"); return s.running && String(s.in) === guitarIn ? s : null; }, 15000);
  await page.selectOption("#block", "512");
  await until("the engine at block 512", async () => { const s = await getJson("/amp/state"); return s.running && s.block === 512 ? s : null; }, 15000);
  await page.waitForFunction(() => document.querySelector("#lcd-mode span").textContent === "48.0k · 512");
  await page.waitForSelector("#power[aria-pressed=true]");
  log(`${tag}: block 512 while running`);

  // The tone stack: removed and added back, it sits right after the amp under one name.
  await page.click(`.pedal[data-type=eq3] button[aria-label^="Remove"]`);
  await until("the tone stack to go", async () => !(await getJson("/amp/state")).chain.some((b) => b.type === "eq3"));
  // The page learns of the removal from its own state poll, after the server has it.
  await page.waitForFunction(() => [...document.querySelector("#add-type").options].some((o) => o.value === "eq3" && o.textContent === "Tone stack"),
    null, { timeout: 10000 });
  await page.selectOption("#add-type", "eq3");
  await page.click("#add-pedal");
  await until("the tone stack after the amp", async () => {
    const types = (await getJson("/amp/state")).chain.map((b) => b.type);
    return types.indexOf("eq3") === types.indexOf("amp") + 1 ? types : null;
  });
  assert.equal(await page.textContent(".pedal[data-type=eq3] .pname"), "Tone stack");
  await page.focus("[role=slider][aria-label=Treble]");
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowUp");
  await until("the treble at +2 dB", async () => (await getJson("/amp/state")).chain.find((b) => b.type === "eq3").params.g5 === 2);

  // A backing track whose name has a "%" (before two letters that read as an
  // escape): it arrives as written, and its clock runs.
  const song = path.join(tmp, "Practice 100%Ab Loop.wav");
  toneWav(song, 4, 220);
  await page.setInputFiles("#song-file", song);
  await page.waitForFunction(() => document.getElementById("track-title").textContent === "Practice 100%Ab Loop", null, { timeout: 10000 });
  assert.equal((await getJson("/amp/track")).name, "Practice 100%Ab Loop");
  await page.click("#t-play");
  await until("the song's clock to run", async () => { const t = await getJson("/amp/track"); return t.playing && t.pos_ms > 500 ? t : null; });
  await page.waitForFunction(() => !/^0:00 \//.test(document.getElementById("t-time").textContent), null, { timeout: 5000 });
  log(`${tag}: backing track plays`);

  // Stems: a level, a mute that outlives a reload, and an unmute back to that level.
  const bass = path.join(tmp, "Bass 50%Eb.wav"), keys = path.join(tmp, "Keys.wav");
  toneWav(bass, 3, 110, 1);
  toneWav(keys, 3, 330, 1);
  await page.setInputFiles("#stem-files", [bass, keys]);
  await page.waitForSelector(`.strip input[aria-label="Bass 50%Eb volume"]`, { timeout: 15000 });
  await page.$eval(`.strip input[aria-label="Bass 50%Eb volume"]`, (f) => { f.value = "0.6"; f.dispatchEvent(new Event("input", { bubbles: true })); });
  await until("the bass at 0.6", async () => (await getJson("/amp/track")).mix["Bass 50%Eb"] === 0.6);
  await page.click(`button[aria-label="Mute Bass 50%Eb"]`);
  await until("the bass muted", async () => (await getJson("/amp/track")).mix["Bass 50%Eb"] === 0);
  await step("stems-muted");
  await reload();
  await page.waitForSelector(`button[aria-label="Mute Bass 50%Eb"][aria-pressed=true]`);
  assert.equal(await page.$eval(`.strip input[aria-label="Bass 50%Eb volume"]`, (f) => f.value), "0.6");
  await page.click(`button[aria-label="Mute Bass 50%Eb"]`);
  await until("the bass back at 0.6", async () => (await getJson("/amp/track")).mix["Bass 50%Eb"] === 0.6);
  await page.waitForSelector(`button[aria-label="Mute Bass 50%Eb"][aria-pressed=false]`);
  assert.equal((await getJson("/amp/track")).mix.Keys, 1);
  log(`${tag}: stem mute kept across a reload, and undone`);

  // Presets: save; the same name asks first (Cancel keeps it, Replace
  // overwrites); delete asks first too.
  const name = `Crunch ${tag}`;
  await page.fill("#preset-name", name);
  await page.click("#preset-save");
  await until("the preset saved", () => JSON.parse(fs.readFileSync(PRESETS_FILE, "utf8")).some((p) => p.name === name) || null);
  const gainBefore = JSON.parse(fs.readFileSync(PRESETS_FILE, "utf8")).find((p) => p.name === name).gain;
  await page.focus("[role=slider][aria-label=Gain]");
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowUp");
  // The page saves the sound as it last heard from the engine: wait until
  // that is the turned gain.
  await until("the gain to change", async () => {
    const engine = (await getJson("/amp/state")).gain;
    return engine !== gainBefore && (await page.evaluate(() => S.state.gain)) === engine;
  });
  await page.click("#preset-save");
  await page.waitForSelector("#ask[open]");
  assert.match(await page.textContent("#ask-text"), new RegExp(`“${name}” exists`));
  await step("preset-replace-asked");
  await page.click("#ask-cancel");
  await page.waitForSelector("#ask:not([open])", { state: "hidden" });
  await sleep(300);
  let saved = JSON.parse(fs.readFileSync(PRESETS_FILE, "utf8")).filter((p) => p.name === name);
  assert.equal(saved.length, 1);
  assert.equal(saved[0].gain, gainBefore, "Cancel keeps the stored preset");
  await page.click("#preset-save");
  await page.waitForSelector("#ask[open]");
  await page.click("#ask-ok");
  await until("the preset replaced", () => {
    const list = JSON.parse(fs.readFileSync(PRESETS_FILE, "utf8")).filter((p) => p.name === name);
    return list.length === 1 && list[0].gain !== gainBefore ? list : null;
  });
  await page.selectOption("#preset-pick", { label: name });
  await page.click("#preset-delete");
  await page.waitForSelector("#ask[open]");
  assert.match(await page.textContent("#ask-text"), new RegExp(`Delete the preset “${name}”`));
  await page.click("#ask-ok");
  await until("the preset deleted", () => !JSON.parse(fs.readFileSync(PRESETS_FILE, "utf8")).some((p) => p.name === name) || null);
  await page.waitForFunction((n) => ![...document.querySelectorAll("#preset-pick option")].some((o) => o.textContent === n), name);
  log(`${tag}: preset saved, replaced after asking, deleted after asking`);

  // Broadcast: a second output on, shown, and off again.
  await pick("#bcast-dev", /system/);
  await page.click("#bcast-toggle");
  await page.waitForFunction(() => /^On — /.test(document.getElementById("bcast-state").textContent), null, { timeout: 10000 });
  st = await getJson("/amp/state");
  assert.notEqual(st.bcast, null);
  await step("broadcast-on");
  await page.click("#bcast-toggle");
  await page.waitForFunction(() => document.getElementById("bcast-state").textContent === "Broadcast off");
  assert.equal((await getJson("/amp/state")).bcast, null);
  log(`${tag}: broadcast on and off`);

  // The JACK server quits under the running amp: the panel says so and offers
  // a restart of the agent. With a new server up, the restart brings the
  // sound back (amp, cabinet, knobs, pedals) and the amp running again.
  const sound = await getJson("/amp/state");
  assert.equal(sound.running, true);
  await quitJack();
  await page.waitForSelector("#restart-box:not([hidden])", { timeout: 15000 });
  st = await getJson("/amp/state");
  assert.equal(st.running, false);
  assert.equal(st.restart_needed, true, JSON.stringify(st));
  assert.equal(await page.textContent("#engine-err"), st.err);
  assert.equal(await page.textContent("#restart-agent"), "Restart gigvane agent");
  await step("jack-lost");
  await startJack();
  await page.click("#restart-agent");
  await page.waitForFunction(() => /Restarting…|Restoring your sound…/.test(document.getElementById("restart-state").textContent), null, { timeout: 5000 });
  await step("restarting");
  await page.waitForFunction(() => [...document.querySelectorAll(".toast.info")].some((t) => /gigvane agent restarted/.test(t.textContent)), null, { timeout: 60000 });
  await page.waitForSelector("#power[aria-pressed=true]", { timeout: 5000 });
  assert.equal(await page.isHidden("#restart-box"), true);
  st = await getJson("/amp/state");
  assert.equal(st.running, true, JSON.stringify(st));
  assert.equal(st.restart_needed, false);
  for (const k of ["amp", "cab", "drive", "gain", "master", "block"]) assert.deepEqual(st[k], sound[k], k);
  const pedals = (s) => s.chain.map((b) => ({ type: b.type, on: b.on, params: b.params }));
  assert.deepEqual(pedals(st), pedals(sound));
  assert.equal(String(st.in), guitarIn, "the same input device");
  assert.ok([...await page.$$eval(".toast.info", (ts) => ts.map((t) => t.textContent))].some((t) => /Load your backing track and stems again/.test(t)));
  await step("restarted");
  // The backing track lived in the old process: loaded again, as the panel asks.
  await page.setInputFiles("#song-file", song);
  await until("the song loaded again", async () => (await getJson("/amp/track")).name === "Practice 100%Ab Loop");
  log(`${tag}: JACK quit, the agent restarted, the sound and the amp back`);

  // Stopped: the tuner and Play say what to do; a block change is kept for the next START.
  await page.click("#power");
  await page.waitForSelector("#power[aria-pressed=false]");
  await page.waitForFunction(() => /Start the amp to tune/.test(document.getElementById("tuner-hint").textContent));
  await page.waitForFunction(() => /Start the amp to play/.test(document.getElementById("t-hint").textContent));
  await page.selectOption("#block", "128");
  await page.waitForFunction(() => document.querySelector("#lcd-mode span").textContent === "48.0k · 128");
  assert.equal((await getJson("/amp/state")).running, false, "a block change while stopped starts nothing");
  await reload();
  assert.equal(await page.inputValue("#block"), "128");
  assert.equal(await page.textContent("#lcd-mode span"), "48.0k · 128");
  await step("stopped");

  // A start that fails says why in words, beside the control.
  await page.$eval("#in-dev", (s) => { s.append(new Option("Unplugged interface", "Unplugged interface")); s.value = "Unplugged interface"; });
  await page.click("#power");
  const alert = await page.waitForSelector(".toast[role=alert]", { timeout: 10000 });
  const words = await alert.textContent();
  assert.match(words, /Couldn't start the amp/);
  st = await getJson("/amp/state");
  assert.equal(st.running, false);
  assert.ok(st.err && words.includes(st.err), `${words} / ${st.err}`);
  assert.ok(await alert.evaluate((el) => !!el.closest("section")), "the message sits in the rig's section");
  await step("error");
  log(`${tag}: error shown: ${words}`);

  // The browser's rig choice back to the defaults for the next walk.
  await postJson("/amp/stop", {});
  await postJson("/amp/stems/clear", {});
  assert.deepEqual(pageErrors, []);
  await context.close();
}

async function main() {
  const { chromium } = createRequire(path.join(process.env.GV_NODE_MODULES, "x.js"))("playwright-core");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  for (const f of fs.readdirSync(ARTIFACTS)) if (/^amp-panel-/.test(f)) fs.rmSync(path.join(ARTIFACTS, f));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "gv-amp-panel-files-"));
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  try {
    await walk(browser, 390, tmp);
    await walk(browser, 1600, tmp);
  } catch (e) {
    for (const ctx of browser.contexts()) {
      for (const p of ctx.pages()) await p.screenshot({ path: path.join(ARTIFACTS, "amp-panel-failed.png"), fullPage: true }).catch(() => {});
    }
    throw e;
  } finally {
    await browser.close();
    await endOwnAudio();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  log("done");
}

main().then(() => process.exit(0), (e) => { console.error(e.stack || String(e)); process.exit(1); });
