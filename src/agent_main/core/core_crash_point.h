#pragma once
// Test-only crash points for the crash harness (bench/crash): named places in
// the workflows that write files, where the process can be made to die as a
// power cut or the task manager would end it, so that each of those moments
// is reachable on purpose.
//
// The setting crash_at (GIGVANE_CRASH_AT) names one point, "NAME" or
// "NAME#N" (the Nth time the point is reached, counting from 1). When the
// running code reaches that point, the process sends itself SIGKILL: no
// clean-up, no destructor, no flush. With the setting empty, the default,
// every point is inert and costs one comparison.
//
// Threads: callable from any thread.

#include <string_view>

namespace gv::agent {

// Dies here when `crash_at` names this point (and count); otherwise returns.
void crash_point(std::string_view name) noexcept;

// The decision alone, for tests: whether the `hit`th arrival (from 1) at
// point `name` matches the setting's text `crash_at`.
[[nodiscard]] bool crash_point_matches(std::string_view crash_at, std::string_view name, long hit) noexcept;

}  // namespace gv::agent
