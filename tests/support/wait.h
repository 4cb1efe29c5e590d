#pragma once
// Polling for a condition in tests, with a limit.

#include <chrono>
#include <functional>
#include <thread>

namespace gv::test {

// Polls `cond` every 20 ms until it holds (true) or `limit` passes (false).
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace gv::test
