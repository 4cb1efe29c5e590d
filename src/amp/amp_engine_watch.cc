// The engine's watch over its streams: an interface that vanishes or an
// audio server that quits ends the streams without the engine asking. The
// watch notices, cuts the streams' callbacks off from the engine (their gate)
// and stops the engine with a plain message in its state.
//
// What becomes of the dead streams depends on the host. PortAudio's JACK
// host API cannot let go of a stream whose server quit: a stop, an abort and
// a close all wait ten minutes for the server's answer, and PortAudio cannot
// be terminated and initialised again either (amp_spike_devices.h). Such
// streams are left as they are, with their buffers, for the rest of the
// process, and JACK devices are refused until the program runs anew. Other
// hosts' dead streams are closed on a thread of their own (a close aborts
// first), never on a request thread; until that close returns PortAudio is
// not re-initialised (a start waits a moment, then says so).

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "amp/amp_engine_bcast.h"
#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"
#include "amp/amp_spike_devices.h"
#include "common/daemon_thread.h"

namespace gv::amp {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchPeriod = 200ms;
constexpr auto kReleaseWait = 3s;  // how long a start waits for a release under way

// Streams PortAudio can never release, kept for the rest of the process:
// PortAudio still holds them, and their callbacks' pointers into them.
void keep_forever(std::unique_ptr<Streams> s) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<Streams>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(s));
}

}  // namespace

void Engine::ensure_watch_locked() {
  if (watch_.joinable()) return;
  watch_ = std::thread([this] { watch_loop(); });
}

void Engine::end_watch() noexcept {
  {
    std::lock_guard w(watch_mu_);
    watch_quit_ = true;
  }
  watch_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

void Engine::watch_loop() noexcept {
  std::unique_lock w(watch_mu_);
  while (!watch_quit_) {
    watch_cv_.wait_for(w, kWatchPeriod);
    if (watch_quit_) break;
    w.unlock();
    {
      // A control operation under way has the streams in hand: look again
      // at the next turn.
      std::unique_lock lock(lock_, std::try_to_lock);
      if (lock.owns_lock() && streams_ && running_.load() && !streams_active(*streams_)) lose_streams_locked();
    }
    w.lock();
  }
}

void Engine::lose_streams_locked() {
  // From here on no callback of these streams touches the engine.
  streams_->gate.shut();
  const bool server_gone = portaudio_jack_lost();
  std::vector<PaStream*> dead;
  // The broadcast output may have gone with the same server; its callback
  // is cut off before the broadcast is freed below.
  if (Broadcast* b = const_cast<Broadcast*>(bcast_.latest()); b && b->stream && Pa_IsStreamActive(b->stream) != 1) {
    b->gate.shut();
    dead.push_back(b->stream);
    b->stream = nullptr;
  }
  stop_broadcast_locked();
  for (PaStream** p : {&streams_->ins, &streams_->outs}) {
    if (*p) dead.push_back(*p);
    *p = nullptr;
  }
  if (streams_->duplex && cb_block_.load() > 0) {
    std::lock_guard r(report_mu_);
    cfg_["block"] = cb_block_.load();
  }
  if (server_gone) {
    keep_forever(std::move(streams_));
  } else {
    auto released = std::make_shared<std::atomic<bool>>(false);
    released_ = released;
    // The buffers stay with the streams until PortAudio has let go of them.
    start_daemon("amp-release", [dead = std::move(dead), owned = std::shared_ptr<Streams>(std::move(streams_)),
                                 released]() mutable {
      close_dead_streams(dead);
      owned.reset();
      released->store(true);
    });
  }
  const std::string_view why = server_gone ? kServerGone : kInterfaceLost;
  streams_open_duplex_.store(false);
  cb_block_.store(0);
  running_.store(false);
  {
    std::lock_guard r(report_mu_);
    err_ = std::string(why);
  }
  engine_log("amp engine stopped: " + std::string(why));
}

bool Engine::await_release_locked() {
  if (!released_) return true;
  const auto until = std::chrono::steady_clock::now() + kReleaseWait;
  while (!released_->load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  released_.reset();
  return true;
}

}  // namespace gv::amp
