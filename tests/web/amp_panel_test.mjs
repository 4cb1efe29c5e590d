// The amp panel in a real browser against a running agent: headless
// Chromium driven by playwright-core, the agent on a JACK server of the
// test's own (dummy driver), the model pack from the cloud simulator, a tone
// injected into the agent's input for the tuner.
//
// Environment: GV_BUILD_DIR, GV_SOURCE_DIR, GV_NODE_MODULES (where
// playwright-core is installed), CHROMIUM (the browser). Exit 77 = skipped.
// Screenshots go to $GV_BUILD_DIR/web-artifacts/.

import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

const BUILD = process.env.GV_BUILD_DIR;
const SOURCE = process.env.GV_SOURCE_DIR;
const ARTIFACTS = path.join(BUILD, "web-artifacts");
const SKIP = 77;
const started = Date.now();
const children = [];
let tmp = null;

function log(msg) { console.log(`[${((Date.now() - started) / 1000).toFixed(1)}s] ${msg}`); }
function skip(why) { console.log(`SKIP: ${why}`); process.exit(SKIP); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 10000, every = 50) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on("error", reject);
  });
}
function run(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"], ...opts });
  child.out = "";
  child.stdout.on("data", (d) => { child.out += d; });
  child.stderr.on("data", (d) => { child.out += d; });
  children.push(child);
  return child;
}
function stopAll() {
  // The agent and the tone first, then the JACK server they run on.
  for (const c of children.slice().reverse()) {
    if (c.exitCode === null && c.signalCode === null) { try { c.kill("SIGTERM"); } catch (e) { /* gone */ } }
  }
}
process.on("exit", () => {
  stopAll();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// A stereo 16-bit WAV file: a 220 Hz tone with a 3 Hz tremolo, `seconds` long.
function songWav(file, seconds) {
  const sr = 48000, n = Math.round(sr * seconds), ch = 2;
  const buf = Buffer.alloc(44 + n * ch * 2);
  buf.write("RIFF", 0); buf.writeUInt32LE(36 + n * ch * 2, 4); buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(ch, 22); buf.writeUInt32LE(sr, 24);
  buf.writeUInt32LE(sr * ch * 2, 28); buf.writeUInt16LE(ch * 2, 32); buf.writeUInt16LE(16, 34);
  buf.write("data", 36); buf.writeUInt32LE(n * ch * 2, 40);
  for (let i = 0; i < n; i++) {
    const s = 0.3 * Math.sin(2 * Math.PI * 220 * i / sr) * (0.75 + 0.25 * Math.sin(2 * Math.PI * 3 * i / sr));
    for (let c = 0; c < ch; c++) buf.writeInt16LE(Math.round(s * 32767), 44 + (i * ch + c) * 2);
  }
  fs.writeFileSync(file, buf);
}

async function main() {
  for (const tool of ["jackd", "jack_metro", "jack_connect", "jack_lsp"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) skip(`${tool} is not installed`);
  }
  const chromiumPath = process.env.CHROMIUM;
  if (!chromiumPath || !fs.existsSync(chromiumPath)) skip("chromium is not installed");
  let chromium;
  try {
    ({ chromium } = createRequire(path.join(process.env.GV_NODE_MODULES, "x.js"))("playwright-core"));
  } catch (e) {
    skip(`playwright-core is not installed (${e.message})`);
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "gv-amp-panel-"));
  const home = path.join(tmp, "home");
  fs.mkdirSync(home);

  // A JACK server of our own, so no other test's clients share the graph.
  // JACK allows a few servers per machine: while others run, wait for a slot.
  const jackName = `gvpanel${process.pid}`;
  const jackEnv = { ...process.env, JACK_DEFAULT_SERVER: jackName, JACK_NO_START_SERVER: "1" };
  const jackUp = () => /^running/m.test(spawnSync("jack_wait", ["-s", jackName, "-c"], { encoding: "utf8" }).stdout);
  for (const end = Date.now() + 30000; ;) {
    const jackd = run("jackd", ["-n", jackName, "-S", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"], { env: jackEnv });
    const up = await until("the JACK server", () => jackUp() || (jackd.exitCode !== null ? "exited" : null), 10000, 20).catch(() => "late");
    if (up === true) break;
    if (jackd.exitCode === null) jackd.kill("SIGKILL");
    if (Date.now() > end) skip(`no JACK server could start: ${jackd.out.trim().split("\n").pop()}`);
    await sleep(500);
  }
  log("JACK server up");

  // The cloud with a model pack.
  const sim = run(path.join(BUILD, "sim/cloud_sim/cloud-sim"), ["--models", "1.0"]);
  const simInfo = await until("the cloud simulator", () => {
    const base = /base_url (\S+)/.exec(sim.out), ca = /ca_file (\S+)/.exec(sim.out);
    return base && ca ? { base: base[1], ca: ca[1] } : null;
  });

  // The agent, through its host, headless, on the JACK server.
  const port = await freePort(), tlsPort = await freePort();
  const agentEnv = {
    ...jackEnv, HOME: home, XDG_DATA_HOME: path.join(tmp, "data"), XDG_CONFIG_HOME: path.join(tmp, "config"),
    GIGVANE_NOTRAY: "1", GIGVANE_PORT: String(port), GIGVANE_TLS_PORT: String(tlsPort),
    GIGVANE_AMP_HTML: path.join(SOURCE, "web/amp/index.html"), SSL_CERT_FILE: simInfo.ca,
    GIGVANE_ALLOWED_ORIGINS: `${simInfo.base},https://editor.gigvane.app,https://direct.gigvane.app`,
  };
  delete agentEnv.GIGVANE_MODELS_DIR;
  const agent = run(path.join(BUILD, "src/bootstrap/gigvane-agent"), [], { env: agentEnv });
  const base = `http://127.0.0.1:${port}`;
  const ping = await until("the agent", async () => (await fetch(`${base}/ping`)).json(), 20000, 100)
    .catch((e) => { throw new Error(`${e.message}\nagent output:\n${agent.out}`); });
  if (!ping.capabilities.includes("amp")) skip(`the agent runs without its amp engine:\n${agent.out}`);
  log("agent up");
  const getJson = async (p) => (await fetch(base + p)).json();

  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: 1320, height: 1180 } });
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    await page.goto(`${base}/amp`);
    await page.waitForSelector("body[data-ready=true]", { timeout: 10000 });
    await page.screenshot({ path: path.join(ARTIFACTS, "amp-panel-1-first-run.png"), fullPage: true });
    log("panel loaded");

    // The model pack, end to end: progress, then "ready" and the new captures at once.
    await page.click("#models-get");
    await page.waitForFunction(() => /Ready — model pack v1\.0/.test(document.getElementById("models-line").textContent), null, { timeout: 15000 });
    await page.waitForFunction(() => [...document.querySelectorAll("#amp-pick option")].some((o) => o.value.includes("Glasswater Clean 1.0")), null, { timeout: 5000 });
    assert.equal((await getJson("/amp/models")).installed, "1.0");
    log("model pack installed");

    // Devices and a model, then start.
    const pick = async (sel, re) => {
      const value = await page.$eval(sel, (s, src) => { const o = [...s.options].find((x) => new RegExp(src).test(x.textContent)); return o ? o.value : null; }, re.source);
      assert.ok(value !== null, `no option matching ${re} in ${sel}`);
      await page.selectOption(sel, value);
      return value;
    };
    await pick("#in-dev", /system/);
    await pick("#out-dev", /system/);
    await page.selectOption("#sr", "48000");
    await page.selectOption("#block", "256");
    const amp = await pick("#amp-pick", /Ember Crunch/);
    const cab = await pick("#cab-pick", /4x12 Closed Back/);
    await until("the amp choice", async () => (await getJson("/amp/state")).cab === cab);
    await page.click("#power");
    await page.waitForSelector("#power[aria-pressed=true]", { timeout: 15000 });
    let st = await getJson("/amp/state");
    assert.equal(st.running, true, JSON.stringify(st));
    assert.equal(st.amp, amp);
    log(`running: ${st.mode} ${st.sr} Hz block ${st.block}, ${st.latency_ms} ms`);

    // A delay pedal, and a knob turned with the keyboard: the engine follows.
    await page.selectOption("#add-type", "delay");
    await page.click("#add-pedal");
    await page.waitForSelector(".pedal[data-type=delay]");
    st = await getJson("/amp/state");
    const delayAt = st.chain.findIndex((b) => b.type === "delay");
    assert.ok(delayAt >= 0, JSON.stringify(st.chain));
    await page.focus(".pedal[data-type=delay] [role=slider][aria-label=Time]");
    for (let i = 0; i < 10; i++) await page.keyboard.press("ArrowUp");
    await until("the delay time to reach 400 ms", async () => {
      const chain = (await getJson("/amp/state")).chain;
      return chain[delayAt].params.time === 400 ? chain : null;
    });
    // The amp head's treble acts on the tone stack.
    await page.focus("[role=slider][aria-label=Treble]");
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowUp");
    await until("the treble to reach +2 dB", async () => (await getJson("/amp/state")).chain.find((b) => b.type === "eq3").params.g5 === 2);
    log("pedal and knobs follow");

    // The tuner: a 110 Hz tone into the agent's input reads A2.
    run("jack_metro", ["-n", "gvtone", "-f", "110", "-A", "0.5", "-b", "60", "-D", "990", "-a", "1", "-d", "1"], { env: jackEnv });
    const agentIn = await until("the agent's input port", () => {
      const lines = spawnSync("jack_lsp", ["-s", jackName, "-p"], { encoding: "utf8" }).stdout.split("\n");
      for (let i = 0; i + 1 < lines.length; i++) {
        const name = lines[i].trim();
        if (!name.startsWith("system:") && !name.startsWith("gvtone:") && /properties: input/.test(lines[i + 1])) return name;
      }
      return null;
    });
    await until("the tone's port", () => spawnSync("jack_lsp", ["-s", jackName, "gvtone"], { encoding: "utf8" }).stdout.includes("gvtone:") || null);
    const toneOut = spawnSync("jack_lsp", ["-s", jackName, "gvtone"], { encoding: "utf8" }).stdout.trim().split("\n")[0];
    assert.equal(spawnSync("jack_connect", ["-s", jackName, toneOut, agentIn]).status, 0);
    await page.waitForFunction(() => /^A2,/.test(document.getElementById("tuner-note").getAttribute("aria-label") || ""), null, { timeout: 10000 });
    log(`tuner shows ${await page.getAttribute("#tuner-note", "aria-label")}`);
    await page.screenshot({ path: path.join(ARTIFACTS, "amp-panel-2-playing.png"), fullPage: true });

    // A short backing track: decoded in the browser, played by the engine.
    const song = path.join(tmp, "Practice Loop.wav");
    songWav(song, 3);
    await page.setInputFiles("#song-file", song);
    await page.waitForFunction(() => document.getElementById("track-title").textContent === "Practice Loop", null, { timeout: 10000 });
    let track = await getJson("/amp/track");
    assert.equal(track.loaded, true);
    assert.ok(Math.abs(track.dur_ms - 3000) <= 1, JSON.stringify(track));
    await page.click("#t-play");
    await until("the song to play", async () => { const t = await getJson("/amp/track"); return t.playing && t.pos_ms > 300 ? t : null; });
    await page.waitForFunction(() => !/^0:00 \//.test(document.getElementById("t-time").textContent), null, { timeout: 5000 });
    log("backing track plays");

    // A preset saved, the sound changed, the preset loaded back.
    await page.fill("#preset-name", "Echo crunch");
    await page.click("#preset-save");
    await until("the presets file", () => fs.existsSync(path.join(home, "gigvane", "amp_presets.json")) || null);
    const saved = JSON.parse(fs.readFileSync(path.join(home, "gigvane", "amp_presets.json"), "utf8"));
    assert.equal(saved[0].name, "Echo crunch");
    await page.click(`.pedal[data-type=delay] button[aria-label^="Remove"]`);
    await until("the delay to go", async () => !(await getJson("/amp/state")).chain.some((b) => b.type === "delay"));
    await page.reload();
    await page.waitForSelector("body[data-ready=true]");
    await page.selectOption("#preset-pick", { label: "Echo crunch" });
    await page.click("#preset-load");
    await until("the preset's delay and treble", async () => {
      const chain = (await getJson("/amp/state")).chain;
      const d = chain.find((b) => b.type === "delay");
      return d && d.params.time === 400 && chain.find((b) => b.type === "eq3").params.g5 === 2;
    }).catch((e) => { throw new Error(`${e.message}\nsaved: ${JSON.stringify(saved)}`); });
    await page.waitForFunction(() => document.querySelector("[role=slider][aria-label=Treble]").getAttribute("aria-valuenow") === "2");
    await page.waitForSelector(".pedal[data-type=delay]");
    log("preset saved and loaded");
    await page.screenshot({ path: path.join(ARTIFACTS, "amp-panel-3-preset.png"), fullPage: true });

    // An API failure shown in words: an interface that went away since the listing.
    await page.click("#power");
    await page.waitForSelector("#power[aria-pressed=false]");
    await page.$eval("#in-dev", (s) => { s.append(new Option("Unplugged interface", "97")); s.value = "97"; });
    await page.click("#power");
    const alert = await page.waitForSelector(".toast[role=alert]", { timeout: 10000 });
    const words = await alert.textContent();
    assert.match(words, /Couldn't start the amp/);
    assert.match(words, /interface/i);
    st = await getJson("/amp/state");
    assert.equal(st.running, false);
    assert.ok(st.err && words.includes(st.err), `${words} / ${st.err}`);
    log(`error shown: ${words}`);
    await page.screenshot({ path: path.join(ARTIFACTS, "amp-panel-4-error.png"), fullPage: true });
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
  }
  log("done");
}

main().then(() => { stopAll(); process.exit(0); }, (e) => {
  console.error(e.stack || String(e));
  stopAll();
  process.exit(1);
});
