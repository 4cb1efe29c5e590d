/*
 * Runs the engine's PortAudio side: the callbacks that carry guitar input through the engine's
 * chain and mix, and the control-side helpers that open, start, stop and describe the streams,
 * plus JSON number conversions with the user's error messages. In the dual layout the input
 * callback pushes each mono block into a FIFO that the output callback pops, runs and composes. In
 * the duplex layout one callback does all of it and also records the block size and the processing
 * load. Each callback first takes a CallbackPass from the Streams' gate and touches nothing of the
 * engine when the gate is shut.
 */
#include "amp/amp_engine_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "amp/amp_engine_core.h"
#include "amp/amp_spike.h"

namespace gv::amp {
namespace {

using Clock = std::chrono::steady_clock;

// Input or output underflow and overflow, and priming output, count as a glitch; any other status
// bit does not.
bool flagged(PaStreamCallbackFlags f) {
  return (f & (paInputUnderflow | paInputOverflow | paOutputUnderflow | paOutputOverflow | paPrimingOutput)) != 0;
}

}  // namespace

// Input callback of the dual layout: meter, tuner window, FIFO.
int engine_in_cb(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
          PaStreamCallbackFlags status, void* user) {
  // user is the Streams that was passed to Pa_OpenStream.
  auto& s = *static_cast<Streams*>(user);
  const CallbackPass pass(s.gate);
  // With the gate shut nothing of the engine is touched; an input callback has no output buffer to
  // silence.
  if (!pass) return paContinue;
  Engine& e = *s.eng;
  if (flagged(status)) e.xrun_.fetch_add(1, std::memory_order_relaxed);
  const auto* x = static_cast<const float*>(input);
  const long n = static_cast<long>(frames);
  // A null input buffer records nothing: no meter, no tuner window, no FIFO block.
  if (n > 0 && x) {
    const std::span<const float> blk(x, static_cast<std::size_t>(n));
    e.meters_.lift_in(peak(blk));
    // The tuner window and the meter see every block, even one the full FIFO drops.
    s.tw->push(blk);
    (void)s.ring->push(x, static_cast<int>(n));  // full: this block is dropped
  }
  return paContinue;
}

// Output callback of the dual layout: one block from the FIFO through the
// chain into the mix; silence when the FIFO is empty.
int engine_out_cb(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
           PaStreamCallbackFlags status, void* user) {
  auto& s = *static_cast<Streams*>(user);
  auto* out = static_cast<float*>(output);
  const long want = static_cast<long>(frames);
  const CallbackPass pass(s.gate);
  if (!pass) {
    // The output buffer must be written even with the gate shut: want frames times s.oc channels
    // of silence.
    std::fill_n(out, want * s.oc, 0.0f);
    return paContinue;
  }
  Engine& e = *s.eng;
  if (flagged(status)) e.xrun_.fetch_add(1, std::memory_order_relaxed);
  // pop copies one whole block into s.guitar and returns its frame count, or a negative value when
  // the FIFO is empty.
  const int n = s.ring->pop(s.guitar.data());
  if (n < 0) {
    std::fill_n(out, want * s.oc, 0.0f);
    return paContinue;
  }
  // Only as many frames as the host asked for are run and composed, and any tail of the host's
  // block is zero-filled.
  const long m = std::min<long>(n, want);
  e.run_chain(s.guitar.data(), m);
  e.compose(s.guitar.data(), m, s.oc, out);
  if (m < want) std::fill_n(out + m * s.oc, (want - m) * s.oc, 0.0f);
  return paContinue;
}

// The duplex callback: input and output in one call, blocks of the host's size.
int engine_duplex_cb(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
              PaStreamCallbackFlags status, void* user) {
  auto& s = *static_cast<Streams*>(user);
  auto* out = static_cast<float*>(output);
  const long n = static_cast<long>(frames);
  const CallbackPass pass(s.gate);
  if (!pass) {
    std::fill_n(out, n * s.oc, 0.0f);
    return paContinue;
  }
  Engine& e = *s.eng;
  if (flagged(status)) e.xrun_.fetch_add(1, std::memory_order_relaxed);
  const auto t0 = Clock::now();
  // A block larger than s.ampmax is refused before s.guitar is touched: its size is kept in
  // ampover_ and the output is silent.
  if (n > s.ampmax) {
    e.ampover_.store(n, std::memory_order_relaxed);
    std::fill_n(out, n * s.oc, 0.0f);
    return paContinue;
  }
  const auto* x = static_cast<const float*>(input);
  if (n > 0) {
    // The mono input is copied into s.guitar so the chain runs in place on the engine's buffer; a
    // null input is treated as silence.
    if (x) {
      std::copy_n(x, n, s.guitar.data());
    } else {
      std::fill_n(s.guitar.data(), n, 0.0f);
    }
    const std::span<const float> blk(s.guitar.data(), static_cast<std::size_t>(n));
    e.meters_.lift_in(peak(blk));
    s.tw->push(blk);
    // Stored only on change, so the usual block of unchanged size costs just a load.
    if (e.cb_block_.load(std::memory_order_relaxed) != n) e.cb_block_.store(static_cast<int>(n));
  }
  e.run_chain(s.guitar.data(), n);
  e.compose(s.guitar.data(), n, s.oc, out);
  if (n > 0) {
    // budget is the block's duration in seconds; for example 128 frames at 48000 Hz give about
    // 2.667 ms.
    const double budget = static_cast<double>(n) / (s.sr > 0 ? s.sr : 48000);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double load = e.load_.load(std::memory_order_relaxed);
    // An exponential average: load moves 5% of the way toward elapsed / budget each block, so from
    // 0.4 a block taking half its budget (0.5) gives 0.405.
    e.load_.store(load + 0.05 * (elapsed / budget - load), std::memory_order_relaxed);
  }
  return paContinue;
}

namespace {

const PaDeviceInfo* info_of(int device) {
  const PaDeviceInfo* d = Pa_GetDeviceInfo(device);
  // Pa_GetDeviceInfo returns null for an index that names no device; that becomes an AmpError like
  // any PortAudio failure.
  if (!d) throw_pa(paInvalidDevice);
  return d;
}

void check(PaError err) {
  if (err != paNoError) throw_pa(err);
}

}  // namespace

void throw_pa(PaError err) {
  std::string text = Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    if (host && host->errorText && *host->errorText) text += std::string(": ") + host->errorText;
  }
  // The numeric PaError code is appended in brackets after the text.
  throw AmpError(text + " [PaErrorCode " + std::to_string(err) + "]");
}

void open_dual_streams(Streams& s, int in, int out, int sr, int block) {
  s.sr = sr;
  // Input is always mono and output has s.oc channels, both with a fixed block and the device's
  // default low latency; both callbacks receive &s.
  const PaStreamParameters ip{in, 1, paFloat32, info_of(in)->defaultLowInputLatency, nullptr};
  const PaStreamParameters op{out, s.oc, paFloat32, info_of(out)->defaultLowOutputLatency, nullptr};
  check(Pa_OpenStream(&s.ins, &ip, nullptr, sr, static_cast<unsigned long>(block), paNoFlag, &engine_in_cb, &s));
  check(Pa_OpenStream(&s.outs, nullptr, &op, sr, static_cast<unsigned long>(block), paNoFlag, &engine_out_cb, &s));
}

void start_dual_streams(Streams& s) {
  // Input is started before output; when starting the input fails, the output is never started.
  check(Pa_StartStream(s.ins));
  check(Pa_StartStream(s.outs));
}

void open_duplex_stream(Streams& s, int in, int out, int sr, double suggested_s) {
  s.sr = sr;
  // A negative suggested_s means the devices' default low latencies; otherwise the same figure is
  // asked for both directions.
  const double li = suggested_s >= 0 ? suggested_s : info_of(in)->defaultLowInputLatency;
  const double lo = suggested_s >= 0 ? suggested_s : info_of(out)->defaultLowOutputLatency;
  const PaStreamParameters ip{in, 1, paFloat32, li, nullptr};
  const PaStreamParameters op{out, s.oc, paFloat32, lo, nullptr};
  // One stream in s.ins carries both directions; its block size is left to the host, which is why
  // the duplex callback measures n and checks it against s.ampmax.
  check(Pa_OpenStream(&s.ins, &ip, &op, sr, paFramesPerBufferUnspecified, paNoFlag, &engine_duplex_cb, &s));
}

// The duplex stream lives in s.ins, so only it is started.
void start_duplex_stream(Streams& s) { check(Pa_StartStream(s.ins)); }

void close_streams(Streams& s) noexcept {
  // Each open stream is stopped, then closed, with errors ignored; the pointer is nulled so a
  // second call does nothing.
  for (PaStream** p : {&s.ins, &s.outs}) {
    if (!*p) continue;
    (void)Pa_StopStream(*p);
    (void)Pa_CloseStream(*p);
    *p = nullptr;
  }
}

bool streams_active(const Streams& s) noexcept {
  for (PaStream* p : {s.ins, s.outs}) {
    // A null stream is not checked, so with no stream open this reports true.
    if (p && Pa_IsStreamActive(p) != 1) return false;
  }
  return true;
}

void close_dead_streams(const std::vector<PaStream*>& dead) noexcept {
  // Only closes; these streams are not stopped first.
  for (PaStream* p : dead) (void)Pa_CloseStream(p);
}

double stream_latency_s(const Streams& s) {
  // A host API may report a figure that is no latency at all (JACK's
  // separate streams give a wrapped negative frame count): such a figure
  // counts as 0.
  const auto sane = [](double v) { return std::isfinite(v) && v >= 0.0 && v < 10.0 ? v : 0.0; };
  double lat = 0.0;
  if (s.ins) {
    // A duplex stream reports both latencies in s.ins's info; in the dual layout input comes from
    // s.ins and output from s.outs. Each figure outside 0 .. 10 s counts as 0.
    if (const PaStreamInfo* i = Pa_GetStreamInfo(s.ins)) lat += sane(i->inputLatency) + (s.duplex ? sane(i->outputLatency) : 0.0);
  }
  if (s.outs) {
    if (const PaStreamInfo* o = Pa_GetStreamInfo(s.outs)) lat += sane(o->outputLatency);
  }
  return lat;
}

int to_int(const Json& v, const char* what) {
  const auto fits = [](long double x) {
    return x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max();
  };
  if (v.is_number_unsigned()) {
    // An unsigned value needs only the upper bound.
    if (const auto n = v.get<unsigned long long>(); n <= static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
      return static_cast<int>(n);
    }
  } else if (v.is_number_integer()) {
    // The comparison in long double checks the range without narrowing first.
    if (const auto n = v.get<long long>(); fits(static_cast<long double>(n))) return static_cast<int>(n);
  } else if (v.is_number_float()) {
    // Floats are truncated toward zero: 3.9 gives 3 and -2.7 gives -2; NaN, infinity and values
    // outside int's range fall through to the error.
    const double d = std::trunc(v.get<double>());
    if (std::isfinite(d) && fits(d)) return static_cast<int>(d);
  } else if (v.is_boolean()) {
    return v.get<bool>() ? 1 : 0;
  } else if (v.is_string()) {
    std::string t = v.get<std::string>();
    // Leading and trailing whitespace is trimmed; a string of only whitespace becomes empty.
    t.erase(0, t.find_first_not_of(" \t\n\r"));
    t.erase(t.find_last_not_of(" \t\n\r") + 1);
    std::size_t used = 0;
    try {
      // Base 10, and the whole trimmed text must be consumed: " 42 " gives 42, while "42x", "4.5"
      // and "" fail; stoll's throw on no digits or overflow is caught.
      const long long n = std::stoll(t, &used, 10);
      if (used == t.size() && !t.empty() && fits(static_cast<long double>(n))) return static_cast<int>(n);
    } catch (...) {
    }
  }
  // Null, arrays, objects and every failed conversion above end here.
  throw AmpError(std::string("The ") + what + " must be a whole number.");
}

double to_number(const Json& v, const char* what) {
  // Any JSON number, integer or float, read as a double.
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    t.erase(0, t.find_first_not_of(" \t\n\r"));
    t.erase(t.find_last_not_of(" \t\n\r") + 1);
    std::size_t used = 0;
    try {
      // The whole trimmed text must be consumed; stod also accepts forms such as "1e3", "inf" and
      // "nan", so the result may be not finite.
      const double d = std::stod(t, &used);
      if (used == t.size() && !t.empty()) return d;
    } catch (...) {
    }
  }
  throw AmpError(std::string("The ") + what + " must be a number.");
}

}  // namespace gv::amp
