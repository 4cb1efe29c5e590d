// The engine's watch over its streams: an interface that vanishes or an
// audio server that quits ends the streams without the engine asking. The
// watch notices, stops the engine with a plain message in its state, and
// hands the dead streams to a thread that lets PortAudio release them.
//
// Why a thread of their own: a host API may take very long to release a
// stream whose device is gone (PortAudio's JACK host waits ten minutes for a
// server that no longer answers, and aborts the process if the stream is
// then closed after a stop). The dead streams are therefore only closed,
// never stopped, and never on a request thread; until that close returns,
// PortAudio is not re-initialised (a start waits a moment, then says so).

#include <chrono>
#include <thread>

#include "amp/amp_engine_bcast.h"
#include "amp/amp_engine_core.h"
#include "amp/amp_engine_stream.h"

namespace gv::amp {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchPeriod = 200ms;
constexpr auto kReleaseWait = 3s;  // how long a start waits for a release under way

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
  std::vector<PaStream*> dead;
  // The broadcast output may have gone with the same server.
  if (Broadcast* b = const_cast<Broadcast*>(bcast_.latest()); b && b->stream && Pa_IsStreamActive(b->stream) != 1) {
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
  auto released = std::make_shared<std::atomic<bool>>(false);
  released_ = released;
  // The buffers stay with the streams until PortAudio has let go of them.
  std::thread([dead = std::move(dead), owned = std::move(streams_), released]() mutable {
    close_dead_streams(dead);
    owned.reset();
    released->store(true);
  }).detach();
  streams_open_duplex_.store(false);
  cb_block_.store(0);
  running_.store(false);
  {
    std::lock_guard r(report_mu_);
    err_ = std::string(kInterfaceLost);
  }
  engine_log("amp engine stopped: " + std::string(kInterfaceLost));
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
