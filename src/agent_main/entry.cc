// The payload's exported C entry points (see entry_abi.h). Everything else in
// the library has hidden visibility. No exception and no C++ type crosses
// this boundary.

#include <cstdio>
#include <cstring>
#include <exception>

#include "agent_main/core/core_settings.h"
#include "agent_main/core/core_startup.h"
#include "abi/entry_abi.h"

namespace {

// Written only by the calling (host's main) thread.
char g_last_error[1024] = "";

void remember_error(const char* msg) noexcept {
  std::snprintf(g_last_error, sizeof g_last_error, "%s", msg);
}

void copy_out(const char* msg, char* err, size_t errlen) noexcept {
  if (err && errlen > 0) std::snprintf(err, errlen, "%s", msg);
}

}  // namespace

extern "C" GIGVANE_AGENT_EXPORT int gigvane_agent_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  g_last_error[0] = '\0';
  try {
    if (auto failure = gv::agent::load_agent()) {
      remember_error(failure->c_str());
      std::fprintf(stderr, "gigvane agent: loading failed: %s\n", g_last_error);
      return 1;
    }
    const int rc = gv::agent::main(gv::agent::StartupEnv::from_process(),
                                   gv::agent::default_startup_config(),
                                   gv::agent::default_startup_hooks());
    // Daemon threads may still run (the update loop, a deploy): the process
    // ends here rather than in the host's return, which would run static
    // destructors under them.
    if (rc == 0) gv::agent::end_process(0);
    return rc;
  } catch (const std::exception& e) {
    remember_error(e.what());
  } catch (...) {
    remember_error("unknown failure");
  }
  std::fprintf(stderr, "gigvane agent: start-up failed: %s\n", g_last_error);
  return 1;
}

extern "C" GIGVANE_AGENT_EXPORT int gigvane_agent_load(char* err, size_t errlen) {
  g_last_error[0] = '\0';
  copy_out("", err, errlen);
  try {
    if (auto failure = gv::agent::load_agent()) {
      remember_error(failure->c_str());
      copy_out(g_last_error, err, errlen);
      return 1;
    }
    return 0;
  } catch (...) {
    remember_error("unknown failure while loading the agent");
    copy_out(g_last_error, err, errlen);
    return 1;
  }
}

extern "C" GIGVANE_AGENT_EXPORT const char* gigvane_agent_version(void) {
  // A view of a string literal: NUL-terminated, static storage.
  return gv::agent::AGENT_VERSION.data();
}

extern "C" GIGVANE_AGENT_EXPORT const char* gigvane_agent_last_error(void) { return g_last_error; }
