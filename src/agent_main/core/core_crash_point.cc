/*
 * Kills the process with SIGKILL at a named point when the crash_at setting names it. Each name's
 * arrivals are counted, so "NAME#N" fires on the Nth arrival. crash_point_matches makes the
 * decision on its own, without side effects; crash_point keeps the shared counts under a mutex and
 * then asks it.
 */
#include "agent_main/core/core_crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <string>

#include "agent_main/core/core_settings.h"

namespace gv::agent {

bool crash_point_matches(std::string_view crash_at, std::string_view name, long hit) noexcept {
  if (crash_at.empty()) return false;
  long wanted = 1;
  // The count after "#" must be a whole number of 1 or more: "write#3" wants the third arrival,
  // while "write#0", "write#x" and "write#3x" never match. Without "#", the first arrival is
  // wanted.
  if (const size_t hash = crash_at.find('#'); hash != std::string_view::npos) {
    const std::string_view count = crash_at.substr(hash + 1);
    const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), wanted);
    if (ec != std::errc() || end != count.data() + count.size() || wanted < 1) return false;
    crash_at = crash_at.substr(0, hash);
  }
  return crash_at == name && hit == wanted;
}

void crash_point(std::string_view name) noexcept {
  const std::string& crash_at = settings().crash_at;
  // Only points whose name begins the setting's text are counted, so unrelated points cost one
  // comparison and take no lock.
  if (crash_at.empty() || crash_at.compare(0, name.size(), name) != 0) return;
  static std::mutex mu;
  // The map is allocated with new and never deleted, so it is not destroyed with the other
  // statics.
  static auto* hits = new std::map<std::string, long, std::less<>>();
  long hit = 0;
  {
    std::lock_guard lock(mu);
    // The count is taken under the lock, and the match uses the copied value outside it.
    hit = ++(*hits)[std::string(name)];
  }
  if (crash_point_matches(crash_at, name, hit)) ::kill(::getpid(), SIGKILL);
}

}  // namespace gv::agent
