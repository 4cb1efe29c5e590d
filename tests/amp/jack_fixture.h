#pragma once
// Real audio for the engine tests: a JACK server of the test's own on the
// dummy driver (sync mode, so blocks are never lost on a busy machine), and
// two JACK clients that inject a known signal into a port and record
// another port frame by frame, each block stored at its absolute frame time.

#include <jack/jack.h>

#include <atomic>
#include <memory>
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
  // Stops the server now (SIGTERM, as a user quitting it would), under
  // whatever clients still run on it.
  void stop();

 private:
  std::string name_;
  int pid_ = -1;
};

// Plays `source` (mono, from its first sample, then silence) from the
// client "tsrc" (one output port) and records what reaches the input port of
// each sink client ("tsink", then "tbc", ... as many as asked). Frame 0 of
// every recording is the frame the first source sample was played; each
// block is stored at its absolute frame time, so a lost cycle shows as a gap
// (NaN) and is counted. Capacity fixes the longest recording.
class JackHarness {
 public:
  JackHarness(const std::string& server, std::size_t capacity, int sinks = 1);
  JackHarness(const JackHarness&) = delete;
  JackHarness& operator=(const JackHarness&) = delete;
  ~JackHarness();

  // Source samples, set before start() or arm().
  void set_source(std::vector<float> s) { source_ = std::move(s); }
  // Waits (up to 5 s) for the ports, removes other connections to `engine_in`
  // and connects tsrc -> engine_in and engine_out -> tsink; then arm().
  void start(const std::string& engine_in, const std::string& engine_out);
  // Plays and records from the next cycle on, with the connections as they are.
  void arm() { armed_.store(true); }
  // Waits until every sink has recorded `n` frames (throws after timeout_s).
  void wait_frames(std::size_t n, double timeout_s = 20.0) const;
  [[nodiscard]] const std::vector<float>& recording(int sink = 0) const { return sinks_[sink]->rec; }
  // Cycles a sink saw whose frame time was not the expected next one.
  [[nodiscard]] int discontinuities(int sink = 0) const { return sinks_[sink]->jumps.load(); }
  [[nodiscard]] std::size_t frames(int sink = 0) const { return sinks_[sink]->written.load(); }

 private:
  struct Sink {
    JackHarness* h = nullptr;
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    std::vector<float> rec;
    std::atomic<std::size_t> written{0};
    std::atomic<int> jumps{0};
  };
  static int src_process(jack_nframes_t n, void* self);
  static int sink_process(jack_nframes_t n, void* sink);
  jack_client_t* src_ = nullptr;
  jack_port_t* out_ = nullptr;
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::vector<float> source_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> base_known_{false};
  std::atomic<jack_nframes_t> base_{0};  // frame time of the first played and recorded frame
};

// Signal helpers.
double rms(const float* x, std::size_t n);
// Frequency by interpolated rising zero crossings over the span.
double zero_cross_freq(const float* x, std::size_t n, double sr);

}  // namespace gv::amp::testing
