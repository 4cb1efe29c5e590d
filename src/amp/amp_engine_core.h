#pragma once
// The long-running, controllable amp: one Engine per process. It opens the
// audio streams (one duplex stream, or an input and an output stream bridged
// by a FIFO of blocks), runs every block of guitar input through the chain,
// mixes the backing track under it, applies master gain and the limiter,
// meters it, mirrors it to the broadcast output and plays it.
//
// Threads and shared state:
//   Control operations (start, stop, set, the chain edits, the track
//   operations, set_broadcast) run on request threads and serialise on the
//   engine's lock, which may be held for a second or more (device
//   re-initialisation, model loading). The reports (state, meter, tuner,
//   track_state, chain_state) never take it: they copy what they show under
//   a small report mutex that no audio callback ever takes.
//   The watch thread (started with the first start) looks at the streams
//   every 200 ms under the engine's lock, taken without waiting; when they
//   ended on their own it shuts their callbacks' gate (after which no
//   callback touches the engine, and all they did is ordered before) and
//   stops the engine (amp_engine_watch.cc).
//   PortAudio's real-time threads run the callbacks. They never lock,
//   allocate, log or wait. What they use is published whole: the chain with
//   its amp and cabinet stages through one RtPublished handoff (a replaced
//   value is freed only when no callback holds it), single numbers as
//   atomics, and the per-stream buffers are owned by the streams' set and
//   freed only after the streams are stopped (stopping a stream returns once
//   its callback has finished).

#include <portaudio.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "amp/amp_engine_meter.h"
#include "amp/amp_engine_player.h"
#include "amp/amp_engine_tuner.h"
#include "amp/amp_fx.h"
#include "amp/amp_spike.h"
#include "common/json.h"
#include "common/rt_fifo.h"
#include "common/rt_publish.h"

namespace gv::amp {

// The engine's log: lines for the agent's own log. Until a sink is set they
// go to standard output.
using LogSink = void (*)(const char* line, void* ctx) noexcept;
void set_engine_log(LogSink sink, void* ctx) noexcept;
void engine_log(const std::string& line) noexcept;

// One runtime entry of the chain.
struct ChainEntry {
  std::string type;
  Json on_raw;                 // "on" as given; control side, under the report mutex
  std::atomic<bool> on{true};  // what the callback tests
  std::unique_ptr<Effect> fx;  // effects only
};

// What the audio callback runs, published as one unit: the chain and the
// stages its anchors stand for.
struct Graph {
  std::shared_ptr<std::vector<std::unique_ptr<ChainEntry>>> chain;
  std::shared_ptr<Amp> amp;
  std::shared_ptr<Cab> cab;
};

class Broadcast;
struct Streams;

// The state's error when the streams end without the engine asking (the
// interface vanished, its audio server quit).
inline constexpr std::string_view kInterfaceLost =
    "The audio interface stopped \u2014 it was disconnected or its audio server quit. Check it and start the amp "
    "again.";
// The state's error once the JACK server the engine used quit, and a start's
// failure on a JACK device from then on: PortAudio cannot connect to a JACK
// server again in this process. While it is the error, the state's
// "restart_needed" is true: only a new process can use JACK again.
inline constexpr std::string_view kServerGone =
    "The JACK audio server stopped while the amp was using it \u2014 the amp can't connect to JACK again until you "
    "quit gigvane agent and open it again. Other interfaces still work.";
// A start's failure while PortAudio still holds streams whose device vanished.
inline constexpr std::string_view kStillReleasing =
    "The audio system is still letting go of the interface that stopped \u2014 try starting again in a moment.";

class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- control (engine lock) ----
  Json start(const Json& cfg);
  Json stop();
  Json set(const Json& params);
  Json set_chain(const Json& spec);
  Json set_param(const Json& idx, const Json& key, const Json& val);
  Json toggle_block(const Json& idx, const Json& on);
  Json set_broadcast(const Json& device);
  Json load_track(std::string_view pcm, long long sr, long long ch, const std::string& name,
                  const std::string& fmt);
  Json load_stem(std::string_view pcm, long long sr, long long ch, const std::string& tid,
                 const std::string& name, const std::string& fmt, double off_ms);
  Json clear_stems();
  Json set_mix(const Json& gains);
  Json track(const Json& cmd);

  // ---- reports (no engine lock) ----
  [[nodiscard]] Json state() const;
  [[nodiscard]] Json chain_state() const;
  [[nodiscard]] Json track_state() const;
  [[nodiscard]] Json tuner() const;
  Json meter();
  // The device listing; PortAudio is re-initialised only while no stream is open.
  [[nodiscard]] Json devices() const;
  [[nodiscard]] bool running() const noexcept { return running_.load(); }

  // Builds the amp and cabinet stages and the chain at sr for blocks of up
  // to max(block, 4096) frames, as a start does, without opening streams
  // (the self-check and the benchmarks drive the callbacks themselves).
  void build_offline(int sr, int block);

  // The default chain specification: gate (off), amp, eq3, cab.
  static Json default_chain_spec();

 private:
  friend struct Callbacks;
  // Locked forms.
  Json start_locked(const Json& cfg);
  void stop_locked();
  void stop_broadcast_locked();
  void open_duplex(int in, int out, int want, int block);
  void open_dual(int in, int out, int want, int block);
  void build_stages(int sr);
  void build_chain_locked(const Json& spec, int sr);
  void publish_graph(std::shared_ptr<std::vector<std::unique_ptr<ChainEntry>>> chain, std::shared_ptr<Amp> amp,
                     std::shared_ptr<Cab> cab);
  [[nodiscard]] Json spec_from_chain_locked() const;
  [[nodiscard]] Json chain_state_unlocked() const;  // report_mu_ held
  [[nodiscard]] int rate() const;  // configuration "sr" as an integer, 48000 when 0
  // The configuration as the state shows it: in the duplex layout "block" is
  // the block the host delivers. report_mu_ held.
  [[nodiscard]] Json shown_config_unlocked() const;
  std::shared_ptr<Amp> build_amp(const Json& name, int sr, int block, double drive);
  std::shared_ptr<Cab> build_cab(const Json& name, int sr);
  // The watch over the streams (amp_engine_watch.cc).
  void ensure_watch_locked();
  void end_watch() noexcept;
  void watch_loop() noexcept;
  // The streams ended on their own: the engine stops, "err" says so, and a
  // thread of its own closes the dead streams.
  void lose_streams_locked();
  // Waits a moment for dead streams to be released; false when they are not.
  bool await_release_locked();

 public:
  // ---- audio thread (called through PortAudio's callbacks) ----
  void run_chain(float* sig, long n) noexcept;
  void compose(const float* guitar, long frames, int oc, float* out) noexcept;
  void lift_in(const float* x, long n) noexcept;

  mutable std::mutex lock_;        // control operations
  mutable std::mutex report_mu_;   // what the reports copy; never taken by a callback
  Json cfg_;                       // report_mu_ for writes; control reads it under lock_
  Json chain_spec_;                // report_mu_
  std::optional<std::string> err_; // report_mu_
  std::string mode_;               // report_mu_
  double latency_ms_ = 0.0;        // report_mu_
  std::optional<Json> bcast_dev_;  // report_mu_
  int out_ch_ = 2;                 // lock_

  Player player_;
  RtPublished<Graph> graph_;
  RtPublished<Broadcast> bcast_;
  std::unique_ptr<Streams> streams_;                 // lock_; the open streams and their buffers
  std::shared_ptr<TunerWindow> tbuf_;                // report_mu_ to swap; callbacks use streams_'s pointer
  PeakMeters meters_;
  std::atomic<bool> running_{false};
  std::atomic<double> gain_{1.0}, master_{1.0};
  std::atomic<int> sr_now_{48000};
  std::atomic<int> cb_block_{0};                     // duplex: the block the host delivers
  std::atomic<long long> xrun_{0};
  std::atomic<double> load_{0.0};
  std::atomic<long long> ampover_{0};
  std::atomic<bool> streams_open_duplex_{false};
  std::atomic<bool> bcast_open_{false};
  std::shared_ptr<std::vector<std::unique_ptr<ChainEntry>>> chain_;  // report_mu_: what chain_state shows
  std::atomic<int> ampmax_{4096};                    // written under lock_, read by the reports
  std::shared_ptr<std::atomic<bool>> released_;      // lock_; dead streams being released, true once done
  std::thread watch_;                                // lock_ to start; joined at destruction
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_quit_ = false;                          // watch_mu_
};

// The process-wide engine, made on first use. Never destroyed.
Engine& engine();

}  // namespace gv::amp
