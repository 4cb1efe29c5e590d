/*
 * Runs the engine's control side and its audio-thread work. A start merges the request into cfg_
 * and resolves the devices. It picks either one duplex stream or the dual layout (input and output
 * streams bridged by a block FIFO), settles the rate, and rebuilds the amp, cab and chain, which
 * are published together as one Graph. Control calls serialise on lock_, while reports copy cfg_
 * and the other report fields under report_mu_ alone. On the audio thread, run_chain walks the
 * published Graph, and compose turns the processed guitar into the output mix, feeding the meters
 * and the broadcast FIFO.
 */
#include "amp/amp_engine_core.h"

#include <pa_jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "amp/amp_engine_bcast.h"
#include "amp/amp_engine_stream.h"
#include "amp/amp_spike_devices.h"
#include "common/text.h"

namespace gv::amp {
namespace {

// The dual output starts with these silent blocks ahead of the input. Their delay is added to the
// reported latency: 2*256/48000 is about 10.7 ms.
constexpr int kPrefill = 2;      // silent blocks the dual FIFO starts with
constexpr int kFifoBlocks = 64;  // the dual FIFO's capacity
// Start failures shown to the user. kNotFound is used when both directions have devices but a
// named one does not resolve, and the other two when a direction has none.
constexpr std::string_view kNotFound = "Couldn't find that input/output on your interface \u2014 is it connected?";
constexpr std::string_view kNoServer =
    "No audio server is running \u2014 start JACK or PipeWire (or connect your interface), then press START again.";
constexpr std::string_view kNoInterface =
    "No audio interface found \u2014 connect your interface or switch it on, then press START again.";
constexpr std::string_view kBusy =
    "Couldn't open your interface \u2014 it's likely in use by another app (close the CLI amp / DAW) or was "
    "disconnected.";

// Null until set_engine_log is called; until then engine_log writes to standard output.
LogSink g_sink = nullptr;
void* g_sink_ctx = nullptr;

#if defined(__linux__)
// At 48000 Hz, 256 frames are about 5.3 ms per block and 64 frames about 1.3 ms.
constexpr int kDefaultBlock = 256;
#else
constexpr int kDefaultBlock = 64;
#endif

// Scales, rounds and scales back: round_to(12.345, 1) is nearbyint(123.45)/10, which is 12.3.
double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::nearbyint(v * f) / f;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : dump_json(v); }

// A mapped start failure: PortAudio's invalid-device, device-unavailable and
// unanticipated-host errors all read as "in use or disconnected".
std::string map_failure(const std::string& what) {
  // Any mark found anywhere in the exception text maps it to kBusy; all other messages pass
  // through unchanged.
  for (const char* mark : {"-9996", "-9985", "Invalid device", "Unanticipated"}) {
    if (what.find(mark) != std::string::npos) return std::string(kBusy);
  }
  return what;
}

// Removes every "Windows " (8 characters), so "Windows WASAPI" reads "WASAPI"; an unknown API
// ("?") gives the fallback.
std::string mode_of(int device, const char* fallback) {
  std::string api = device_api_name(device);
  if (api == "?") return fallback;
  for (std::size_t at; (at = api.find("Windows ")) != std::string::npos;) api.erase(at, 8);
  return api;
}

std::string api_of(int device) {
  const std::string a = device_api_name(device);
  return a == "?" ? std::string() : lower(a);
}

// One duplex stream is used only when input and output are the same device index and its
// lowercased API name contains asio, core audio, jack or alsa; otherwise the dual layout is used.
bool is_duplex(int in, int out) {
  if (in != out) return false;
  const std::string api = api_of(in);
  if (api.empty()) return false;
  for (const char* a : {"asio", "core audio", "jack", "alsa"}) {
    if (api.find(a) != std::string::npos) return true;
  }
  return false;
}

// Mono input and out_ch output channels are checked separately at sr, and both must be supported.
bool format_ok(int in, int out, int out_ch, double sr) {
  PaStreamParameters ip{in, 1, paFloat32, 0.0, nullptr};
  PaStreamParameters op{out, out_ch, paFloat32, 0.0, nullptr};
  return Pa_IsFormatSupported(&ip, nullptr, sr) == paNoError && Pa_IsFormatSupported(nullptr, &op, sr) == paNoError;
}

// Rounds the device's default rate, for example 44100.0 to 44100; an unknown device gives 0, which
// callers treat as having no default.
int default_rate(int device) {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(device);
  return d ? static_cast<int>(std::lround(d->defaultSampleRate)) : 0;
}

}  // namespace

void set_engine_log(LogSink sink, void* ctx) noexcept {
  g_sink = sink;
  g_sink_ctx = ctx;
}

void engine_log(const std::string& line) noexcept {
  if (g_sink) {
    g_sink(line.c_str(), g_sink_ctx);
  } else {
    std::printf("%s\n", line.c_str());
    // Flushed on every line, so output reaches standard output promptly when no sink is set.
    std::fflush(stdout);
  }
}

// ---- construction ----

Json Engine::default_chain_spec() {
  return Json::array({Json{{"type", "gate"}, {"on", false}}, Json{{"type", "amp"}, {"on", true}},
                      Json{{"type", "eq3"}, {"on", true}}, Json{{"type", "cab"}, {"on", true}}});
}

// cfg_ lists every key a start or set may change; both only overwrite keys that are already
// present. graph_ starts with an empty Graph because build_chain_locked reads its amp and cab.
Engine::Engine()
    : graph_(std::make_unique<Graph>()), bcast_(std::unique_ptr<Broadcast>()) {
  cfg_ = Json{{"in", nullptr},   {"out", nullptr}, {"sr", 48000},  {"block", kDefaultBlock}, {"amp", nullptr},
              {"cab", nullptr},  {"drive", 1.0},   {"gain", 1.0},  {"master", 1.0}};
  std::lock_guard lock(lock_);
  build_chain_locked(default_chain_spec(), 48000);
}

Engine::~Engine() {
  // The watch thread is ended before lock_ is taken, because the watch itself takes lock_.
  end_watch();
  std::lock_guard lock(lock_);
  stop_locked();
}

Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

int Engine::rate() const {
  std::lock_guard r(report_mu_);
  // to_int throws for a value it cannot convert; check_convertible keeps such values out of cfg_.
  const int sr = to_int(cfg_["sr"], "sample rate");
  return sr == 0 ? 48000 : sr;
}

Json Engine::shown_config_unlocked() const {
  Json c = cfg_;
  // Once the duplex callback has reported its host block, the state shows that block: configured
  // 256, delivered 512, shown 512.
  if (streams_open_duplex_.load() && cb_block_.load() > 0) c["block"] = cb_block_.load();
  return c;
}

// ---- start, stop, set ----

namespace {

// The members that a start converts: a value that does not convert is
// refused before anything changes, so that the configuration keeps only
// values that every later start and report can read.
void check_convertible(const Json& cfg) {
  // A configuration that is not an object passes; start_locked then ignores it and starts with the
  // stored settings.
  if (!cfg.is_object()) return;
  if (cfg.contains("sr")) (void)to_int(cfg["sr"], "sample rate");
  if (cfg.contains("block")) (void)to_int(cfg["block"], "block size");
  for (const char* k : {"drive", "gain", "master"}) {
    if (cfg.contains(k)) (void)to_number(cfg[k], k);
  }
}

}  // namespace

Json Engine::start(const Json& cfg) {
  std::lock_guard lock(lock_);
  // Checked before stop_locked, so an unconvertible value leaves running streams untouched.
  check_convertible(cfg);
  stop_locked();
  return start_locked(cfg);
}

Json Engine::stop() {
  std::lock_guard lock(lock_);
  stop_locked();
  return state();
}

Json Engine::start_locked(const Json& cfg) {
  Json conf;
  {
    std::lock_guard r(report_mu_);
    // Known keys overwrite cfg_ before anything is tried, so a failed start still keeps the
    // requested settings; unknown keys are ignored.
    err_.reset();
    if (cfg.is_object()) {
      for (auto it = cfg.begin(); it != cfg.end(); ++it) {
        if (cfg_.contains(it.key())) cfg_[it.key()] = it.value();
      }
    }
    conf = cfg_;
  }
  try {
    const int block = to_int(conf["block"], "block size");
    if (block <= 0) throw AmpError("The block size must be a whole number of frames above 0.");
    const int want = to_int(conf["sr"], "sample rate");
    if (want <= 0) throw AmpError("The sample rate must be a whole number of hertz above 0.");
    if (!await_release_locked()) throw AmpError(std::string(kStillReleasing));
    // Stable JACK port names ("gigvane:in_0", "gigvane:out_0"), taken at
    // the initialisation below. With its JACK server lost PortAudio stays
    // as it is: its other devices still open.
    (void)PaJack_SetClientName("gigvane");
    (void)refresh_portaudio();
    // No device named means the system's default one.
    const std::optional<int> in = conf["in"].is_null() ? default_device(true) : resolve_device(conf["in"], true);
    // For example, a missing named input gives kNotFound when both directions have devices; when
    // one direction has none, kNoInterface is used if a server runs, and kNoServer otherwise.
    const std::optional<int> out = conf["out"].is_null() ? default_device(false) : resolve_device(conf["out"], false);
    if (!in || !out) {
      if (device_count(true) > 0 && device_count(false) > 0) throw AmpError(std::string(kNotFound));
      throw AmpError(std::string(audio_server_running() ? kNoInterface : kNoServer));
    }
    if (on_lost_jack(*in) || on_lost_jack(*out)) throw AmpError(std::string(kServerGone));
    const PaDeviceInfo* od = Pa_GetDeviceInfo(*out);
    // Capped at 2 channels: an 8-channel interface gives 2 and a mono one 1, while a device
    // reporting 0 channels, or an unknown one, counts as stereo.
    out_ch_ = od ? std::min(2, od->maxOutputChannels == 0 ? 2 : od->maxOutputChannels) : 2;
    gain_.store(to_number(conf["gain"], "gain"));
    master_.store(to_number(conf["master"], "master"));
    if (is_duplex(*in, *out)) {
      open_duplex(*in, *out, want, block);
    } else {
      open_dual(*in, *out, want, block);
    }
    running_.store(true);
    // The watch is started with the first successful start; later starts find it already running.
    ensure_watch_locked();
    Json st = state();
    engine_log("amp engine running: " + st["mode"].get<std::string>() + " at " + std::to_string(rate()) +
               " Hz, block " + text_of(st["block"]) + ", latency " + text_of(st["latency_ms"]) + " ms");
    return st;
  } catch (const std::exception& e) {
    // The mapped message goes to err_ for the state, whatever was opened is torn down, and the
    // same message is thrown back to the caller.
    const std::string msg = map_failure(e.what());
    {
      std::lock_guard r(report_mu_);
      err_ = msg;
    }
    stop_locked();
    engine_log("amp engine start failed: " + msg);
    throw AmpError(msg);
  }
}

void Engine::stop_locked() {
  // Streams that ended on their own since the watch last looked cannot be
  // stopped (their host may never answer): they are given up as the watch
  // gives them up.
  if (streams_ && running_.load() && !streams_active(*streams_)) lose_streams_locked();
  // Every stop ends the broadcast, including the stop that each start and restart does first.
  stop_broadcast_locked();
  if (streams_) {
    close_streams(*streams_);
    // The host block of a duplex run is written back to cfg_, so the configuration keeps showing
    // it after the streams close.
    if (streams_->duplex && cb_block_.load() > 0) {
      std::lock_guard r(report_mu_);
      cfg_["block"] = cb_block_.load();
    }
    streams_.reset();
  }
  streams_open_duplex_.store(false);
  cb_block_.store(0);
  running_.store(false);
}

Json Engine::set(const Json& params) {
  if (!params.is_object()) throw AmpError("The settings must be a JSON object.");
  std::lock_guard lock(lock_);
  Json conf;
  {
    std::lock_guard r(report_mu_);
    conf = shown_config_unlocked();  // the block as the state shows it
  }
  bool restart = false;
  for (const char* k : {"in", "out", "sr", "block"}) {
    // Compared against the shown configuration, so sending back the block the state shows does not
    // restart a duplex run.
    if (params.contains(k) && params[k] != conf[k]) restart = true;
  }
  if (restart) {
    // Checked only on the restart path: the live values below are converted one by one, and a bad
    // one throws after earlier keys have already been applied.
    check_convertible(params);
    Json next = conf;
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (next.contains(it.key())) next[it.key()] = it.value();
    }
    stop_locked();
    return start_locked(next);
  }
  const bool live = running_.load();
  Graph* g = const_cast<Graph*>(graph_.latest());
  if (params.contains("drive")) {
    const double d = to_number(params["drive"], "drive");
    {
      std::lock_guard r(report_mu_);
      cfg_["drive"] = d;
    }
    if (g->amp) g->amp->set_drive(d);
  }
  if (params.contains("gain")) {
    const double v = to_number(params["gain"], "gain");
    gain_.store(v);
    std::lock_guard r(report_mu_);
    cfg_["gain"] = v;
  }
  if (params.contains("master")) {
    // Negative master is clamped, so -0.5 becomes 0 (silence).
    const double v = std::max(0.0, to_number(params["master"], "master"));
    master_.store(v);
    std::lock_guard r(report_mu_);
    cfg_["master"] = v;
  }
  // A changed amp or cab name is always stored. When running, the stage is rebuilt at the current
  // rate; when stopped, the next start builds it.
  for (const char* k : {"amp", "cab"}) {
    if (!params.contains(k) || params[k] == conf[k]) continue;
    {
      std::lock_guard r(report_mu_);
      cfg_[k] = params[k];
    }
    if (!live) continue;
    const int sr = rate();
    if (std::string_view(k) == "amp") {
      double drive = 1.0;
      {
        std::lock_guard r(report_mu_);
        drive = to_number(cfg_["drive"], "drive");
      }
      std::shared_ptr<Amp> amp = build_amp(params[k], sr, ampmax_.load(), drive);
      publish_graph(g->chain, std::move(amp), g->cab);
    } else {
      std::shared_ptr<Cab> cab = build_cab(params[k], sr);
      publish_graph(g->chain, g->amp, std::move(cab));
    }
    // Re-read so that a cab change in the same call is published beside the amp that was just
    // built.
    g = const_cast<Graph*>(graph_.latest());
  }
  return state();
}

// ---- stages ----

std::shared_ptr<Amp> Engine::build_amp(const Json& name, int sr, int block, double drive) {
  // A null or empty name, or one that resolve() cannot find, gives no stage, and the callback then
  // skips that anchor.
  if (name.is_null() || (name.is_string() && name.get<std::string>().empty())) return nullptr;
  const std::optional<std::filesystem::path> path = resolve(text_of(name), "amps", {".nam"});
  if (!path) return nullptr;
  return std::make_shared<Amp>(path->string(), sr, block, drive);
}

std::shared_ptr<Cab> Engine::build_cab(const Json& name, int sr) {
  if (name.is_null() || (name.is_string() && name.get<std::string>().empty())) return nullptr;
  const std::optional<std::filesystem::path> path = resolve(text_of(name), "cabs", {".wav"});
  if (!path) return nullptr;
  return std::make_shared<Cab>(path->string(), sr);
}

// Builds amp and cab from cfg_ at sr, then rebuilds the chain from chain_spec_ so every effect is
// made afresh at the new rate.
void Engine::build_stages(int sr) {
  Json conf;
  {
    std::lock_guard r(report_mu_);
    conf = cfg_;
  }
  std::shared_ptr<Amp> amp = build_amp(conf["amp"], sr, ampmax_.load(), to_number(conf["drive"], "drive"));
  std::shared_ptr<Cab> cab = build_cab(conf["cab"], sr);
  // Published with the current chain first; build_chain_locked then publishes again with the new
  // chain and these stages.
  publish_graph(graph_.latest()->chain, std::move(amp), std::move(cab));
  Json spec;
  {
    std::lock_guard r(report_mu_);
    spec = chain_spec_;
  }
  build_chain_locked(spec, sr);
}

void Engine::publish_graph(std::shared_ptr<std::vector<std::unique_ptr<ChainEntry>>> chain, std::shared_ptr<Amp> amp,
                           std::shared_ptr<Cab> cab) {
  // Each call publishes a new Graph rather than editing the current one.
  auto g = std::make_unique<Graph>();
  g->chain = std::move(chain);
  g->amp = std::move(amp);
  g->cab = std::move(cab);
  graph_.publish(std::move(g));
}

void Engine::build_offline(int sr, int block) {
  std::lock_guard lock(lock_);
  {
    std::lock_guard r(report_mu_);
    cfg_["sr"] = sr;
  }
  sr_now_.store(sr);
  // The stages' block capacity is at least 4096 frames: a block of 256 gives 4096, and 8192 gives
  // 8192.
  ampmax_.store(std::max(block, 4096));
  build_stages(sr);
}

// ---- layouts ----

void Engine::open_dual(int in, int out, int want, int block) {
  // Host-API stream information exists only for WASAPI pairs, which this
  // platform does not have: no information is attached to any stream.
  const int sr =
      pick_rate(want, default_rate(in), [&](int r) { return format_ok(in, out, out_ch_, r); }).value_or(want);
  {
    // cfg_ gets the rate actually picked, so rate() and the state report it.
    std::lock_guard r(report_mu_);
    cfg_["sr"] = sr;
  }
  sr_now_.store(sr);
  player_.set_rate(sr);  // a song loaded at another rate plays at its own speed
  ampmax_.store(std::max(block, 4096));
  build_stages(sr);
  auto s = std::make_unique<Streams>(this, false, block, out_ch_, ampmax_.load());
  s->ring = std::make_unique<BlockFifo>(kFifoBlocks, block);
  s->tw = std::make_shared<TunerWindow>(TunerWindow::blocks_for(block), static_cast<std::size_t>(block));
  {
    std::lock_guard r(report_mu_);
    tbuf_ = s->tw;
  }
  streams_ = std::move(s);
  open_dual_streams(*streams_, in, out, sr, block);
  // Pushed after the streams are opened but before they start, so the output's first callbacks
  // find data.
  for (int i = 0; i < kPrefill; ++i) {
    std::vector<float> silence(static_cast<std::size_t>(block), 0.0f);
    streams_->ring->push(silence.data(), block);
  }
  start_dual_streams(*streams_);
  // With 10 ms of stream latency and block 256 at 48000 Hz, this is 10 + 10.7, about 20.7 ms.
  const double lat = stream_latency_s(*streams_) * 1000.0 + 2.0 * block / sr * 1000.0;
  std::lock_guard r(report_mu_);
  mode_ = mode_of(out, "dual");
  latency_ms_ = lat;
}

// If want is unsupported, falls back to the input's default rate, or to want when that is unknown.
// The stages are built only after the stream is opened.
void Engine::open_duplex(int in, int out, int want, int block) {
  int sr = want;
  if (!format_ok(in, out, out_ch_, want)) {
    sr = default_rate(in);
    if (sr == 0) sr = want;
  }
  {
    std::lock_guard r(report_mu_);
    cfg_["sr"] = sr;
    cfg_["block"] = block;
  }
  sr_now_.store(sr);
  player_.set_rate(sr);
  ampmax_.store(std::max(block, 4096));
  auto s = std::make_unique<Streams>(this, true, block, out_ch_, ampmax_.load());
  s->tw = std::make_shared<TunerWindow>(TunerWindow::blocks_for(block), static_cast<std::size_t>(s->ampmax));
  streams_ = std::move(s);
  const bool alsa = api_of(in).find("alsa") != std::string::npos;
  // On ALSA the suggested latency is two blocks but at least 3 ms: 64 frames at 48000 Hz give 2.7
  // ms, raised to 3 ms. Other APIs pass -1.0.
  open_duplex_stream(*streams_, in, out, sr, alsa ? std::max(2.0 * block / sr, 0.003) : -1.0);
  build_stages(sr);
  {
    std::lock_guard r(report_mu_);
    tbuf_ = streams_->tw;
  }
  start_duplex_stream(*streams_);
  streams_open_duplex_.store(true);
  const double lat = stream_latency_s(*streams_) * 1000.0;
  std::lock_guard r(report_mu_);
  mode_ = mode_of(in, "duplex");
  latency_ms_ = lat;
}

// ---- reports ----

Json Engine::state() const {
  // rate() takes report_mu_ itself and the mutex is not recursive, so the track state is read
  // before locking.
  Json track = player_.track_state(rate());
  std::lock_guard r(report_mu_);
  const Json block = shown_config_unlocked()["block"];
  return Json{{"running", running_.load()},
              {"err", err_ ? Json(*err_) : Json(nullptr)},
              {"restart_needed", err_ && *err_ == kServerGone},
              {"latency_ms", round_to(latency_ms_, 1)},
              {"amp", cfg_["amp"]},
              {"cab", cfg_["cab"]},
              {"drive", cfg_["drive"]},
              {"gain", cfg_["gain"]},
              {"master", cfg_.contains("master") ? cfg_["master"] : Json(1.0)},
              {"in", cfg_["in"]},
              {"out", cfg_["out"]},
              {"sr", cfg_["sr"]},
              {"block", block},
              {"mode", mode_},
              {"bcast", bcast_dev_ ? *bcast_dev_ : Json(nullptr)},
              {"ampmax", ampmax_.load()},
              {"ampover", ampover_.load()},
              {"xrun", xrun_.load()},
              {"load", round_to(load_.load(), 3)},
              {"chain", chain_state_unlocked()},
              {"track", std::move(track)}};
}

Json Engine::tuner() const {
  std::shared_ptr<TunerWindow> tw;
  {
    std::lock_guard r(report_mu_);
    tw = tbuf_;
  }
  // The shared_ptr copy keeps the window alive even if a restart swaps tbuf_.
  return tuner_record(tw.get(), running_.load(), rate());
}

Json Engine::meter() {
  double lat = 0.0;
  {
    std::lock_guard r(report_mu_);
    lat = latency_ms_;
  }
  return meters_.read(lat, running_.load());
}

Json Engine::devices() const {
  // Serialised with the control operations, so that a listing never
  // re-initialises PortAudio under a start; no re-initialisation while any
  // stream (the engine's or a broadcast opened while stopped) is open.
  std::lock_guard lock(lock_);
  // released_ present and still false means dead streams are still being released; like any open
  // stream, this stops the listing from re-initialising PortAudio.
  const bool open = streams_ != nullptr || bcast_open_.load() || (released_ && !released_->load());
  return ::gv::amp::devices(!open);
}

// ---- audio thread ----

void Engine::run_chain(float* sig, long n) noexcept {
  // The guard holds the Graph for the whole block, so one replaced meanwhile is not freed
  // mid-walk.
  RtReadGuard<Graph> g(graph_);
  const std::span<float> x(sig, static_cast<std::size_t>(n));
  for (const auto& e : *g->chain) {
    // A relaxed load is enough: a toggle only has to take effect on some later block.
    if (!e->on.load(std::memory_order_relaxed)) continue;
    if (e->fx) {
      e->fx->process(x);
    } else if (e->type == "amp") {
      if (g->amp) g->amp->process(x);
    } else if (e->type == "cab") {
      if (g->cab) g->cab->process(x);
    }
  }
}

// Mono guitar times gain is copied to every output channel. The backing track is mixed in, then
// master (skipped at exactly 1.0) and the limiter apply. With guitar 0.5, gain 2 and master 0.5,
// each channel holds 0.5 before the limiter.
void Engine::compose(const float* guitar, long frames, int oc, float* out) noexcept {
  const float g = static_cast<float>(gain_.load(std::memory_order_relaxed));
  for (long i = 0; i < frames; ++i) {
    const float v = guitar[i] * g;
    for (int c = 0; c < oc; ++c) out[i * oc + c] = v;
  }
  player_.mix_into(out, frames, oc);
  const std::span<float> y(out, static_cast<std::size_t>(frames * oc));
  const double m = master_.load(std::memory_order_relaxed);
  if (m != 1.0) {
    for (float& v : y) v *= static_cast<float>(m);
  }
  soft_limit(y);
  // Skipped for an empty block, which has no peak.
  if (frames > 0) meters_.lift_out(peak(y));
  // release() is called even when acquire() found no broadcast, pairing every acquire.
  if (Broadcast* b = bcast_.acquire()) b->fifo.push(out, static_cast<int>(frames));
  bcast_.release();
}

}  // namespace gv::amp
