/*
 * Builds the agent's capability list, appending "amp" after the seven base names when present, and
 * keeps the amp engine's presence in one process-wide atomic flag.
 */
#include "agent_main/core/core_settings.h"

#include <atomic>

namespace gv::agent {

namespace {

// Stays false until set_amp_engine_present runs.
std::atomic<bool> g_amp_present{false};

}  // namespace

std::vector<std::string> capabilities(bool amp_present) {
  std::vector<std::string> caps(BASE_CAPABILITIES.begin(), BASE_CAPABILITIES.end());
  if (amp_present) caps.emplace_back("amp");
  return caps;
}

void set_amp_engine_present(bool present) noexcept { g_amp_present.store(present); }
bool amp_engine_present() noexcept { return g_amp_present.load(); }

}  // namespace gv::agent
