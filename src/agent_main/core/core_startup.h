#pragma once
// The agent's start-up: the loading stage the host's self-check also runs,
// and `main`, the sequence the host calls as the payload's entry.
//
// main() runs on the process's main thread and keeps it: the tray loop (or a
// headless wait) runs there until the user quits. Every thread it starts is
// detached and never keeps the process alive.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace gv::agent {

// What start-up reads from the process environment, read once.
struct StartupEnv {
  bool notray = false;              // GIGVANE_NOTRAY set to a non-empty value
  std::string payload_file;         // GIGVANE_PAYLOAD_FILE, set by the host
  std::string xdg_config_home;      // XDG_CONFIG_HOME
  std::string home;                 // HOME
  std::filesystem::path executable; // the running program (the host executable)

  static StartupEnv from_process();
};

// Constants and settings start-up and the tray show. Filled from the agent's
// constants by default_startup_config(); tests build it directly.
struct StartupConfig {
  std::string agent_version;       // AGENT_VERSION
  std::string host_version;        // HOST_VERSION, empty when the host set none
  std::string host = "127.0.0.1";  // HOST
  int port = 48652;                // PORT
  std::string editor_origin;       // the web editor's origin, no path
  std::string launch_agent_label;  // the macOS LaunchAgent label
};

// The payload self-update as the tray and start-up use it. Empty members mean
// "not available" (the menu item then does nothing).
struct UpdateHooks {
  // The version of the update record when it holds an update, else nothing.
  // Called on the tray's thread every time the menu is refreshed.
  std::function<std::optional<std::string>()> recorded_version;
  std::function<void()> check_update;  // fills the record; never fails
  std::function<void()> do_update;     // may end or replace the process
  std::function<void()> update_loop;   // runs for ever on a daemon thread
};

// What binding the loopback listener came to.
enum class ServerStart {
  listening,      // bound and serving
  agent_running,  // the port stayed taken and a gigvane agent answers /ping there
  port_held,      // the port stayed taken by another program
};

// The other parts start-up drives, in the order it drives them. Tests replace
// single members; default_startup_hooks() wires the real ones.
struct StartupHooks {
  // First: the login items for this platform (only for the packaged program).
  std::function<void(const StartupEnv&, const StartupConfig&)> ensure_login_items;
  // Before the listener: removes what a killed agent left behind
  // (core_leftovers.h).
  std::function<void()> remove_leftovers;
  // Then: binds the loopback listener and starts serving; says who holds
  // the port when it stays taken.
  std::function<ServerStart()> start_server;
  // After the start-up line: the HTTPS starter; run on a daemon thread of its own.
  std::function<void()> start_tls_server;
  // Then: activates an installed amp model pack and returns its folder;
  // nothing when the amp engine is absent or no pack is installed.
  std::function<std::optional<std::string>()> amp_models_activate;
  // The update loop (started next, on a daemon thread) and the tray's update item.
  UpdateHooks update;
  // Unless headless by request: builds the tray icon and runs its loop on this thread; returns
  // when the loop ends. Throws with a readable message when the tray cannot
  // be loaded, created or run (start-up then goes on headless).
  std::function<void(const StartupConfig&, const UpdateHooks&)> run_tray;
  // After the tray loop or a headless wait ends: stops the listeners from
  // accepting and lets running requests finish within a bound.
  std::function<void()> stop_serving;
};

StartupConfig default_startup_config();
StartupHooks default_startup_hooks();

// The loading stage: fixes the constants, builds the outbound HTTPS client
// and tries to bring up the optional amp engine. Runs once per process; later
// calls return the first outcome. Returns the failure's message, or nothing
// on success. Never throws.
std::optional<std::string> load_agent() noexcept;

// The start-up sequence. Returns 0 when the agent ends without "Quit":
// the port is taken, or SIGINT or SIGTERM ended the tray loop or a headless
// wait (the listeners are stopped by then). Failures of the listener hook
// propagate to the caller.
int main(const StartupEnv& env, const StartupConfig& cfg, const StartupHooks& hooks);

// SIGINT and SIGTERM are caught for the whole of main(), from before the
// listener starts; the former dispositions come back when it returns.
//
// Within main(): (re)installs the agent's handlers for SIGINT and SIGTERM,
// prints `line` (plus a line feed) on standard output, and blocks until one
// of them has arrived since main() began. The signal may be delivered to any
// thread.
void wait_for_interrupt(std::string_view line);

// Whether SIGINT or SIGTERM arrived during this run of main() and no wait has
// taken it yet. The tray checks it once its own handlers are in, so an
// interrupt during start-up ends its loop at once.
bool interrupt_pending() noexcept;

// Ends the process with `status` once start-up has returned: flushes the
// standard streams and exits without running static destructors or exit
// handlers, which would tear down what daemon threads (the update loop, a
// deploy) may still be using.
[[noreturn]] void end_process(int status);

}  // namespace gv::agent
