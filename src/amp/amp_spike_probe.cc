/*
 * Backs the latency probe command. Options are parsed, then either a device or model listing is
 * printed, or a Passthrough opens a mono input stream and a separate output stream at one
 * negotiated rate. The input callback pushes each block into a FIFO and tracks the peak. The
 * output callback pops blocks, runs the optional amp, cab, gain and limiter, and copies the mono
 * signal to every output channel. The report adds PortAudio's stream latencies to a two-block
 * cushion, and run() keeps a live passthrough open until interrupted.
 */
#include "amp/amp_spike_probe.h"

#include <portaudio.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "amp/amp_spike.h"
#include "amp/amp_spike_devices.h"
#include "common/rt_fifo.h"
#include "common/text.h"

namespace gv::amp::probe {

namespace fs = std::filesystem;

namespace {

// Code points of UTF-8 text (continuation bytes do not count).
size_t width(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "héllo" is five. Wide
  // characters still count as one column.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// The first n code points.
std::string cut(const std::string& s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cut falls before the lead byte of code point n+1, so a multibyte character is never
    // split: cut("héllo", 2) is "hé", three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}
std::string pad(const std::string& s, size_t n) {
  const size_t w = width(s);
  // Only pads: text already n wide or wider is returned whole, so long names shift the columns
  // unless cut() ran first.
  return w >= n ? s : s + std::string(n - w, ' ');
}

void say(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string fixed(double v, int decimals, int field = 0) {
  char buf[64];
  // The field width right-aligns: fixed(3.14159, 1, 6) gives "   3.1".
  std::snprintf(buf, sizeof buf, "%*.*f", field, decimals, v);
  return buf;
}

// Also sets how many blocks the output keeps ahead when it starts: the FIFO is trimmed to this
// many plus the newest.
constexpr int kPrefill = 2;  // silent blocks ahead of the output

void check(PaError e) {
  if (e != paNoError) throw std::runtime_error(Pa_GetErrorText(e));
}

}  // namespace

// ---- options ----

std::optional<int> parse_options(int argc, const char* const* argv, Options& o, std::FILE* out, std::FILE* err) {
  CLI::App app{"Checks that guitar can go from your interface's input to its output with low latency.",
               "gigvane-latency-probe"};
  app.add_flag("--list", o.list);
  app.add_flag("--probe", o.probe, "open+measure, no listening");
  app.add_option("--in", o.in, "device index OR name substring, e.g. \"IN 01\"");
  app.add_option("--out", o.out, "device index OR name substring, e.g. \"OUT 01-02\"");
  app.add_option("--api", o.api, "host API substr, e.g. WASAPI / WDM");
  app.add_flag("--shared", o.shared, "shared mode (higher latency)");
  app.add_option("--block", o.block);
  app.add_option("--sr", o.sr, "48000 matches most NAM captures");
  app.add_option("--gain", o.gain);
  app.add_option("--amp", o.amp, "a .nam capture: full path OR name substring (e.g. 6505)");
  app.add_option("--cab", o.cab, "a cab IR .wav after the amp: full path OR name substring (e.g. v30)");
  app.add_option("--cab-mix", o.cab_mix, "cab wet/dry 0..1 (1 = full cab)");
  app.add_option("--drive", o.drive, "input gain into the amp (pre-NAM)");
  app.add_option("--out-db", o.out_db, "output trim in dB (post-normalize)");
  std::string amps_filter, cabs_filter;
  CLI::Option* la = app.add_option("--list-amps", amps_filter, "list bundled captures (optional name filter)")
                        ->expected(0, 1);
  CLI::Option* lc = app.add_option("--list-cabs", cabs_filter, "list bundled cab IRs (optional name filter)")
                        ->expected(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 gives exit code 0 for help requests, which print help alone on out. Real errors print
    // the message and help on err and return 2.
    std::FILE* to = e.get_exit_code() == 0 ? out : err;
    std::fputs((e.get_exit_code() == 0 ? app.help() : std::string(e.what()) + "\n" + app.help()).c_str(), to);
    std::fflush(to);
    return e.get_exit_code() == 0 ? 0 : 2;
  }
  // expected(0, 1) lets --list-amps stand bare. The option's count, not the filter text, tells
  // that it was given, so a bare flag lists everything.
  if (la->count() > 0) o.list_amps = amps_filter;
  if (lc->count() > 0) o.list_cabs = cabs_filter;
  return std::nullopt;
}

// ---- listings ----

DeviceTable read_device_table() {
  DeviceTable t;
  const PaHostApiIndex apis = Pa_GetHostApiCount();
  // A negative count is a PortAudio error code and is thrown with its text.
  if (apis < 0) throw std::runtime_error(Pa_GetErrorText(apis));
  for (PaHostApiIndex i = 0; i < apis; ++i) {
    const PaHostApiInfo* a = Pa_GetHostApiInfo(i);
    // A failed lookup still adds a row, so row i stays host API i and DeviceRow::host_api can
    // index apis.
    t.apis.push_back(a ? HostApiRow{a->name, a->defaultInputDevice, a->defaultOutputDevice} : HostApiRow{"?", -1, -1});
  }
  const PaDeviceIndex n = Pa_GetDeviceCount();
  if (n < 0) throw std::runtime_error(Pa_GetErrorText(n));
  for (PaDeviceIndex i = 0; i < n; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    // Devices without info are left out of the table.
    if (!d) continue;
    t.devices.push_back(DeviceRow{d->name, d->hostApi, d->maxInputChannels, d->maxOutputChannels, d->defaultSampleRate,
                                  d->defaultLowInputLatency, d->defaultLowOutputLatency});
  }
  return t;
}

void list_devices(const DeviceTable& t, std::FILE* out) {
  say(out, "=== Host APIs (lower latency: WASAPI/WDM-KS/ASIO > MME/DirectSound) ===");
  char num[32];
  for (size_t i = 0; i < t.apis.size(); ++i) {
    const HostApiRow& a = t.apis[i];
    std::string line = "  [" + std::to_string(i) + "] " + pad(a.name, 22) + "  default in=";
    std::snprintf(num, sizeof num, "%3d", a.default_in);
    line += num;
    std::snprintf(num, sizeof num, "%3d", a.default_out);
    line += std::string("  out=") + num;
    say(out, line);
  }
  say(out, "");
  say(out, "=== Devices (id | name | host API | ch | default low latency) ===");
  for (size_t i = 0; i < t.devices.size(); ++i) {
    const DeviceRow& d = t.devices[i];
    // A host API index outside the table prints as "?".
    const std::string api = d.host_api >= 0 && static_cast<size_t>(d.host_api) < t.apis.size()
                                ? t.apis[static_cast<size_t>(d.host_api)].name
                                : "?";
    std::vector<std::string> io;
    if (d.max_in > 0) io.push_back("in:" + std::to_string(d.max_in));
    if (d.max_out > 0) io.push_back("out:" + std::to_string(d.max_out));
    std::string io_text = io.empty() ? "" : io.size() == 1 ? io[0] : io[0] + " " + io[1];
    std::snprintf(num, sizeof num, "%2zu", i);
    // Names and API names are cut and padded to fixed code-point widths so the columns line up.
    // Latencies are stored in seconds and shown in milliseconds.
    say(out, std::string("  [") + num + "] " + pad(cut(d.name, 38), 38) + " " + pad(cut(api, 14), 14) + " " +
                 pad(io_text, 10) + " lo_in=" + fixed(d.lo_in * 1000, 1, 5) + "ms lo_out=" +
                 fixed(d.lo_out * 1000, 1, 5) + "ms");
  }
  say(out, "");
  say(out, "Pick your interface's IN and OUT ids (prefer the WASAPI or WDM-KS rows), then:");
  say(out, "  gigvane-latency-probe --in <IN id> --out <OUT id> --block 64");
}

void print_catalog(const fs::path& root, const std::string& subdir, const std::set<std::string>& exts,
                   const std::string& filt, std::FILE* out) {
  const std::string want = lower(filt);
  std::vector<fs::path> kept;
  for (const fs::path& p : catalog_files(root, subdir, exts)) {
    // The filter is matched, case aside, against the file name only, not its subfolder. An empty
    // filter keeps every file.
    if (want.empty() || lower(p.filename().string()).find(want) != std::string::npos) kept.push_back(p);
  }
  const std::string label = filt.empty() ? "" : " matching '" + filt + "'";
  say(out, "=== " + std::to_string(kept.size()) + " " + subdir + label + " ===");
  for (const fs::path& p : kept) say(out, "  " + p.lexically_relative(root / subdir).string());
}

int negotiate_rate(int want, std::optional<double> input_default_sr, const std::function<bool(int)>& passes,
                   std::FILE* out) {
  // A missing input default becomes 0, which pick_rate() replaces with 48000.
  const int input_default = input_default_sr ? static_cast<int>(std::lround(*input_default_sr)) : 0;
  const std::optional<int> rate = pick_rate(want, input_default, passes);
  if (!rate) {
    // When no candidate passes, the wanted rate is still used, and opening the streams reports any
    // real failure.
    say(out, "  ! no standard rate opened cleanly; trying " + std::to_string(want) + " anyway");
    return want;
  }
  if (*rate != want) {
    say(out, "  ! " + std::to_string(want) + " Hz not available on this device (exclusive) \u2014 using " +
                 std::to_string(*rate) + " Hz");
  }
  return *rate;
}

// ---- report ----

double Report::ring_ms() const { return 2.0 * block / sr * 1000.0; }
// The ring term is two blocks. 64 frames at 48000 Hz add 2.7 ms, so 5 ms in and 5 ms out give
// about 12.7 ms.
double Report::round_trip_ms() const { return in_latency_s * 1000.0 + out_latency_s * 1000.0 + ring_ms(); }

// Exactly 15 ms already counts as usable-ish, and exactly 25 ms as HIGH.
const char* verdict(double rt) { return rt < 15.0 ? "PLAYABLE" : rt < 25.0 ? "usable-ish" : "HIGH"; }

void print_report(const Report& r, std::FILE* out) {
  say(out, "");
  say(out, "  in " + r.in + " -> out " + r.out + "   " + std::to_string(r.sr) + " Hz   block " +
               std::to_string(r.block) + " (" + fixed(1000.0 * r.block / r.sr, 1) + " ms)   exclusive=" +
               (r.exclusive ? "True" : "False"));
  say(out, "  input  latency : " + fixed(r.in_latency_s * 1000.0, 1, 6) + " ms");
  say(out, "  output latency : " + fixed(r.out_latency_s * 1000.0, 1, 6) + " ms");
  say(out, "  ring buffer    : " + fixed(r.ring_ms(), 1, 6) + " ms");
  const double rt = r.round_trip_ms();
  say(out, "  ROUND TRIP     ~ " + fixed(rt, 1, 6) + " ms   [" + verdict(rt) + "]");
}

void print_peak(double peak, std::FILE* out) {
  say(out, "  input peak     : " + fixed(peak, 3) + "  " +
               (peak > 0.001 ? "(signal detected)" : "(silent - plug the guitar into that input & play)"));
}

// ---- passthrough ----

struct Passthrough::Impl {
  // Filled at the end of construction, once both streams run.
  Report report;
  int block = 64;
  int out_ch = 2;
  // Linear factor applied after the amp and cab stages.
  double gain = 1.0;
  // A null amp or cab is a bypassed stage.
  std::unique_ptr<Amp> amp;
  std::unique_ptr<Cab> cab;
  // Carries input blocks from the input callback, its only producer once started, to the output
  // callback.
  std::unique_ptr<BlockFifo> fifo;
  // One block of working space for the output callback, so it never allocates.
  std::vector<float> scratch;
  // Highest absolute input sample of the run. It is written only by the input callback, with a
  // load then a store, and read by the control thread.
  std::atomic<float> peak{0.0f};
  bool output_started = false;  // output callback only
  PaStream* ins = nullptr;
  PaStream* outs = nullptr;

  static int in_cb(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags, void* self) {
    auto* me = static_cast<Impl*>(self);
    const auto* x = static_cast<const float*>(input);
    float p = 0.0f;
    if (x) {
      // The input stream is mono, so the block holds exactly frames samples.
      for (unsigned long i = 0; i < frames; ++i) p = std::max(p, std::fabs(x[i]));
    }
    if (p > me->peak.load(std::memory_order_relaxed)) me->peak.store(p, std::memory_order_relaxed);
    me->fifo->push(x, static_cast<int>(frames));  // dropped when full; no input is silence
    return paContinue;
  }

  static int out_cb(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* self) {
    auto* me = static_cast<Impl*>(self);
    auto* y = static_cast<float*>(output);
    const auto oc = static_cast<size_t>(me->out_ch);
    // Zeroing first makes an empty FIFO, a short block and any channels beyond the data play
    // silence.
    std::fill(y, y + frames * oc, 0.0f);
    if (!me->output_started) {
      // Input that piled up while the output stream was starting would stay
      // as extra delay for the whole run: keep only the two-block cushion
      // ahead of the newest block.
      me->output_started = true;
      me->fifo->trim(kPrefill + 1);
    }
    const int got = me->fifo->pop(me->scratch.data());
    // A negative count means no block was waiting, and this buffer stays silent.
    if (got < 0) return paContinue;
    const size_t n = std::min<size_t>(static_cast<size_t>(got), frames);
    std::span<float> sig(me->scratch.data(), n);
    if (me->amp) me->amp->process(sig);
    if (me->cab) me->cab->process(sig);
    // Gain and limiting follow the stages. The limiter runs only when a stage is present, so a dry
    // passthrough with gain above 1 is not limited.
    for (float& s : sig) s = static_cast<float>(s * me->gain);
    if (me->amp || me->cab) soft_limit(sig);
    for (size_t i = 0; i < n; ++i) {
      // The mono sample is written to every interleaved output channel.
      for (size_t c = 0; c < oc; ++c) y[i * oc + c] = sig[i];
    }
    return paContinue;
  }

  void close() noexcept {
    // Input stops first. Nulling each pointer makes a second close, such as the destructor's after
    // run() closed, do nothing.
    for (PaStream** s : {&ins, &outs}) {
      if (*s) {
        Pa_StopStream(*s);
        Pa_CloseStream(*s);
        *s = nullptr;
      }
    }
  }
};

Passthrough::Passthrough(const Options& o, std::FILE* out) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // Checked before anything is opened, so a bad block size leaves no stream behind.
  if (o.block <= 0) throw std::runtime_error("--block must be a positive number of frames");
  m.block = o.block;
  m.gain = o.gain;

  // Devices: named ones resolved, missing ones from --api, else the defaults.
  struct Choice {
    bool made = false;
    PaDeviceIndex index = paNoDevice;
  };
  const auto choose = [&](const std::optional<std::string>& named, bool input) {
    std::optional<int> d;
    if (named) d = resolve_device(Json(*named), input, API_PREF, out);
    // A named device that does not resolve also falls back to the first device of --api, then to
    // PortAudio's default.
    if (!d && o.api) d = find_api_device(*o.api, input);
    return d ? Choice{true, *d} : Choice{};
  };
  const Choice in_dev = choose(o.in, true);
  const Choice out_dev = choose(o.out, false);
  const PaDeviceIndex in_idx = in_dev.made ? in_dev.index : Pa_GetDefaultInputDevice();
  const PaDeviceIndex out_idx = out_dev.made ? out_dev.index : Pa_GetDefaultOutputDevice();
  if (in_idx == paNoDevice) throw std::runtime_error("no input device (and no default input)");
  if (out_idx == paNoDevice) throw std::runtime_error("no output device (and no default output)");
  const PaDeviceInfo* in_info = Pa_GetDeviceInfo(in_idx);
  const PaDeviceInfo* out_info = Pa_GetDeviceInfo(out_idx);
  if (!in_info || !out_info) throw std::runtime_error(Pa_GetErrorText(paInvalidDevice));

  // Output channels: up to two on a named device, else two.
  m.out_ch = out_dev.made ? std::min(2, out_info->maxOutputChannels == 0 ? 2 : out_info->maxOutputChannels) : 2;

  // Exclusive mode is WASAPI's own stream information; PortAudio refuses it
  // on any other host API, and this build has no WASAPI, so both streams
  // carry none and --shared changes nothing here.
  const bool exclusive = false;

  // The rate.
  PaStreamParameters ip{in_idx, 1, paFloat32, in_info->defaultLowInputLatency, nullptr};
  PaStreamParameters op{out_idx, m.out_ch, paFloat32, out_info->defaultLowOutputLatency, nullptr};
  // Each direction is checked on its own, not as a duplex pair, since the two streams are opened
  // separately.
  const auto passes = [&](int sr) {
    return Pa_IsFormatSupported(&ip, nullptr, sr) == paFormatIsSupported &&
           Pa_IsFormatSupported(nullptr, &op, sr) == paFormatIsSupported;
  };
  const int sr = negotiate_rate(o.sr, in_info->defaultSampleRate > 0 ? std::optional<double>(in_info->defaultSampleRate)
                                                                     : std::nullopt,
                                passes, out);

  // The stages.
  if (o.amp) {
    if (auto path = resolve(*o.amp, "amps", {".nam"}, models_dir(), out)) {
      try {
        // A capture that fails to load leaves the amp null, and the run continues without it.
        m.amp = std::make_unique<Amp>(path->string(), sr, m.block, o.drive, -18.0, o.out_db);
      } catch (const std::exception& e) {
        say(out, std::string("  ! amp disabled (") + e.what() + "); passing dry signal through");
      }
    }
  }
  if (o.cab) {
    if (auto path = resolve(*o.cab, "cabs", {".wav"}, models_dir(), out)) {
      try {
        m.cab = std::make_unique<Cab>(path->string(), sr, Cab::kTaps, o.cab_mix);
      } catch (const std::exception& e) {
        say(out, std::string("  ! cab disabled (") + e.what() + ")");
      }
    }
  }

  // The streams: two silent blocks, then input, then output. The silent
  // blocks go in before the input stream starts: the FIFO has one producer,
  // and once the stream runs that is its callback.
  m.fifo = std::make_unique<BlockFifo>(64, m.block);
  m.scratch.assign(static_cast<size_t>(m.block), 0.0f);
  const auto frames = static_cast<unsigned long>(m.block);
  try {
    check(Pa_OpenStream(&m.ins, &ip, nullptr, sr, frames, paNoFlag, &Impl::in_cb, &m));
    check(Pa_OpenStream(&m.outs, nullptr, &op, sr, frames, paNoFlag, &Impl::out_cb, &m));
    for (int i = 0; i < kPrefill; ++i) m.fifo->push(nullptr, m.block);
    check(Pa_StartStream(m.ins));
    check(Pa_StartStream(m.outs));
  } catch (...) {
    // Closes whichever streams opened before the failure, so none outlives the throw.
    m.close();
    throw;
  }

  // The report.
  const PaStreamInfo* si = Pa_GetStreamInfo(m.ins);
  const PaStreamInfo* so = Pa_GetStreamInfo(m.outs);
  // Latencies come from the running streams, and a stream without info reports 0. Devices that
  // were not chosen show as "default".
  m.report = Report{.in = in_dev.made ? std::to_string(in_dev.index) : "default",
                    .out = out_dev.made ? std::to_string(out_dev.index) : "default",
                    .sr = sr,
                    .block = m.block,
                    .exclusive = exclusive,
                    .in_latency_s = si ? si->inputLatency : 0.0,
                    .out_latency_s = so ? so->outputLatency : 0.0};
}

// Closing before impl_ is destroyed keeps the callbacks from reaching freed state.
Passthrough::~Passthrough() { close(); }
const Report& Passthrough::report() const { return impl_->report; }
double Passthrough::input_peak() const { return impl_->peak.load(); }
bool Passthrough::has_amp() const { return impl_->amp != nullptr; }
bool Passthrough::has_cab() const { return impl_->cab != nullptr; }
void Passthrough::close() noexcept { impl_->close(); }

// ---- main's body ----

namespace {

// Sleeps up to `ms`, returning early (true) once interrupted.
bool wait_or_interrupt(const std::atomic<bool>& interrupted, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (interrupted.load()) return true;
    // Polling every 20 ms bounds how late an interrupt is seen. The wait may overrun ms by one
    // poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An interrupt that arrives during the last sleep still counts.
  return interrupted.load();
}

}  // namespace

int run(const Options& o, const std::atomic<bool>& interrupted, std::FILE* out) {
  try {
    // --list wins over --list-amps, which wins over --list-cabs. Only the device listing needs
    // PortAudio.
    if (o.list) {
      ensure_portaudio();
      list_devices(read_device_table(), out);
      return 0;
    }
    if (o.list_amps) {
      print_catalog(models_dir(), "amps", {".nam"}, *o.list_amps, out);
      return 0;
    }
    if (o.list_cabs) {
      print_catalog(models_dir(), "cabs", {".wav"}, *o.list_cabs, out);
      return 0;
    }
    ensure_portaudio();
    Passthrough pt(o, out);
    print_report(pt.report(), out);
    if (o.probe) {
      // The half-second lets the input callbacks gather a peak. An interrupt skips the peak and
      // goes to the stop message.
      if (!wait_or_interrupt(interrupted, 500)) {
        print_peak(pt.input_peak(), out);
        return 0;
      }
    } else {
      say(out, "");
      say(out, ">> Passthrough LIVE. Play your guitar - you should hear it. Ctrl+C to stop.");
      say(out, "");
      while (!wait_or_interrupt(interrupted, 1000)) {
      }
    }
    pt.close();
    say(out, "\nstopped.");
  } catch (const std::exception& e) {
    // Errors are printed on out, and the result is still 0.
    say(out, std::string("\nERROR: ") + e.what() +
                 "\nTry `--list`, then pass explicit --in/--out (and --sr matching the device).");
  }
  return 0;
}

}  // namespace gv::amp::probe
