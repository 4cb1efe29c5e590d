#pragma once
// Real audio for the engine tests: a JACK server of the test's own on the
// dummy driver (sync mode, so blocks are never lost on a busy machine), and
// two JACK clients that inject a known signal into a port and record
// another port frame by frame, each block stored at its absolute frame time.

#include <jack/jack.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace gv::amp::testing {

// jackd -n <unique> -S -d dummy -r rate -p period, ready on return (throws
// std::runtime_error otherwise). Points JACK_DEFAULT_SERVER at it, so the
// next PortAudio initialisation in this process uses it. Stops it at the end;
// every PortAudio stream on it must be closed and PortAudio terminated first.
class JackServer {
 public:
  explicit JackServer(int period, int rate = 48000, int playback_ports = 2);
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;
  ~JackServer();
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  int pid_ = -1;
};

// Plays `source` (mono, from its first sample, then silence) into `target`
// and records `recorded` (mono). Frames are counted from the first cycle
// after start(); recording[i] holds the sample at that frame, so a lost
// cycle shows as a gap (NaN-filled) and a repeated one as an out-of-order
// store. Capacity fixes the longest recording.
class JackHarness {
 public:
  JackHarness(const std::string& server, std::size_t capacity);
  JackHarness(const JackHarness&) = delete;
  JackHarness& operator=(const JackHarness&) = delete;
  ~JackHarness();

  // Source samples, set before start().
  void set_source(std::vector<float> s) { source_ = std::move(s); }
  // Waits (up to 5 s) for the ports, removes other connections to `engine_in`
  // and connects tsrc -> engine_in and engine_out -> tsink; then starts
  // playing and recording from the next cycle.
  void start(const std::string& engine_in, const std::string& engine_out);
  // Frames recorded so far.
  [[nodiscard]] std::size_t frames() const { return written_.load(); }
  // Waits until `n` frames are recorded (throws after timeout_s seconds).
  void wait_frames(std::size_t n, double timeout_s = 20.0) const;
  // The recording, frame 0 = the first frame played.
  [[nodiscard]] const std::vector<float>& recording() const { return rec_; }
  // Blocks the sink saw whose frame time was not the expected next one.
  [[nodiscard]] int discontinuities() const { return jumps_.load(); }

 private:
  static int src_process(jack_nframes_t n, void* self);
  static int sink_process(jack_nframes_t n, void* self);
  jack_client_t* src_ = nullptr;
  jack_client_t* sink_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  std::vector<float> source_;
  std::vector<float> rec_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> base_known_{false};
  std::atomic<jack_nframes_t> base_{0};  // frame time of the first played and recorded frame
  std::atomic<std::size_t> written_{0};
  std::atomic<int> jumps_{0};
};

// Signal helpers.
double rms(const float* x, std::size_t n);
// Frequency by interpolated rising zero crossings over the span.
double zero_cross_freq(const float* x, std::size_t n, double sr);

}  // namespace gv::amp::testing
