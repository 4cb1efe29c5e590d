#pragma once
// The gate that cuts the engine's audio callbacks of dead streams off. The
// callback side never allocates, locks or waits. The queues between
// callbacks are common/rt_fifo.h.

#include <atomic>
#include <thread>

namespace gv::amp {

// Cuts the callbacks of streams off from the engine without PortAudio's
// help, for streams that cannot be stopped (their host no longer answers).
// Callbacks pass it on entry and leave it at exit; once shut() returns, no
// callback gets past enter() again, and everything a callback did before is
// ordered before that return. enter() and leave() never lock or wait.
class CallbackGate {
 public:
  [[nodiscard]] bool enter() noexcept {
    inside_.fetch_add(1);
    if (!shut_.load()) return true;
    leave();
    return false;
  }
  void leave() noexcept { inside_.fetch_sub(1, std::memory_order_release); }
  // Control side; waits for the callbacks inside, which run for one block.
  void shut() noexcept {
    shut_.store(true);
    while (inside_.load() != 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> shut_{false};
};

// The gate's pass for one callback: enters at construction, leaves at the end.
class CallbackPass {
 public:
  explicit CallbackPass(CallbackGate& g) noexcept : g_(g), in_(g.enter()) {}
  CallbackPass(const CallbackPass&) = delete;
  CallbackPass& operator=(const CallbackPass&) = delete;
  ~CallbackPass() {
    if (in_) g_.leave();
  }
  explicit operator bool() const noexcept { return in_; }

 private:
  CallbackGate& g_;
  bool in_;
};

}  // namespace gv::amp
