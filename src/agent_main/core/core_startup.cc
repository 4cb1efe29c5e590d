#include "agent_main/core/core_startup.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent_main/amp/amp_models.h"
#include "agent_main/api/api_server.h"
#include "agent_main/api/api_routes.h"
#include "agent_main/amp/amp_loader.h"
#include "agent_main/update/agent_restart.h"
#include "agent_main/api/console_page.h"
#include "agent_main/core/core_leftovers.h"
#include "agent_main/core/core_login_item.h"
#include "agent_main/core/core_settings.h"
#include "common/daemon_thread.h"
#include "platform/files.h"
#include "agent_main/core/core_tray.h"
#include "agent_main/apply/apply_service.h"
#include "agent_main/reaper/reaper_roundtrip.h"
#include "agent_main/sync/sync_service.h"
#include "agent_main/update/update_service.h"
#include "common/log.h"
#include "platform/http_client.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

// Start-up outcomes go to standard output only, never to the log.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// SIGINT and SIGTERM are caught from the start of start-up and wake the
// headless wait through a semaphore: sem_post is async-signal-safe, and the
// handler may run on any thread. Caught before the listener answers, so an
// interrupt that comes as soon as it does still ends the agent in order.
sem_t g_interrupt_sem;
std::once_flag g_interrupt_sem_once;

extern "C" void on_interrupt(int) { sem_post(&g_interrupt_sem); }

void install_interrupt_handler(struct sigaction* old_int, struct sigaction* old_term) {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, old_int);
  sigaction(SIGTERM, &sa, old_term);
}

// For one run of main(): catches from construction (interrupts of an earlier
// run are forgotten) and gives the former dispositions back at the end.
class InterruptCatch {
 public:
  InterruptCatch() {
    std::call_once(g_interrupt_sem_once, [] { sem_init(&g_interrupt_sem, 0, 0); });
    while (sem_trywait(&g_interrupt_sem) == 0) {
    }
    install_interrupt_handler(&old_int_, &old_term_);
  }
  ~InterruptCatch() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// How long running requests get to finish when the agent ends.
constexpr std::chrono::seconds kExitGrace{5};

}  // namespace

StartupEnv StartupEnv::from_process() {
  StartupEnv env;
  const Settings& s = settings();
  env.notray = s.notray;
  env.payload_file = s.payload_file;
  env.xdg_config_home = env_or("XDG_CONFIG_HOME");
  env.home = s.home;
  std::error_code ec;
  env.executable = fs::read_symlink("/proc/self/exe", ec);
  return env;
}

void wait_for_interrupt(std::string_view line) {
  // The tray's loop may have taken the signals over before it failed; an
  // interrupt caught meanwhile is still counted in the semaphore.
  install_interrupt_handler(nullptr, nullptr);
  say(line);
  while (sem_wait(&g_interrupt_sem) != 0 && errno == EINTR) {
  }
}

bool interrupt_pending() noexcept {
  std::call_once(g_interrupt_sem_once, [] { sem_init(&g_interrupt_sem, 0, 0); });
  int n = 0;
  return sem_getvalue(&g_interrupt_sem, &n) == 0 && n > 0;
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::optional<std::string> load_agent() noexcept {
  static std::once_flag once;
  static std::optional<std::string>* outcome = new std::optional<std::string>();
  std::call_once(once, [] {
    try {
      // Constants and settings, HOST_VERSION included, are fixed from here on.
      (void)settings();
      // The outbound client: every cloud call carries the agent's name and
      // verifies servers against the CA locations decided now.
      gv::set_user_agent("gigvane-agent/" + std::string(AGENT_VERSION));
      (void)gv::client_ca_locations();
      // The optional amp engine library beside this payload's code answers
      // the self-check's amp labels and, once up, the /amp routes; any
      // failure leaves the agent without "amp", which is no failure of the
      // loading stage.
      const bool amp = !load_amp_engine(amp_engine_library_path()) && !start_amp_engine(operations());
      set_amp_engine_present(amp);
      // /ping's update members and POST "/revod/update", before any listener.
      install_update_service();
      install_agent_restart();
      install_apply_service();
      install_reaper_service();
      install_console_page();
      // The model pack, presets and panel page behind the "/amp" routes.
      install_amp_models_service();
      install_sync_service();
    } catch (const std::exception& e) {
      *outcome = e.what();
    } catch (...) {
      *outcome = "unknown failure while loading the agent";
    }
  });
  return *outcome;
}

int main(const StartupEnv& env, const StartupConfig& cfg, const StartupHooks& hooks) {
  const InterruptCatch interrupts;

  // Login items; their failures never reach start-up.
  if (hooks.ensure_login_items) {
    try {
      hooks.ensure_login_items(env, cfg);
    } catch (...) {
    }
  }

  // What a killed agent left behind goes before any request, the TLS starter
  // or the model pack's activation can meet it (only in the one agent of
  // this user, see core_leftovers.h).
  if (hooks.remove_leftovers) hooks.remove_leftovers();

  // The loopback listener. A port that stays taken is another agent's
  // only when an agent answers there; otherwise it is said as it is.
  if (!hooks.start_server) throw std::logic_error("this payload has no loopback listener");
  switch (hooks.start_server()) {
    case ServerStart::listening:
      break;
    case ServerStart::agent_running:
      say("gigvane agent already running — exiting.");
      return 0;
    case ServerStart::port_held:
      say("gigvane agent cannot start — another program holds port " + std::to_string(cfg.port) + " on " +
          cfg.host + ".");
      return 0;
  }

  // The start-up line.
  gv::log("gigvane agent v" + cfg.agent_version + " listening on http://" + cfg.host + ":" +
          std::to_string(cfg.port));

  // The HTTPS listener's starter; start-up does not wait for it.
  if (hooks.start_tls_server) gv::start_daemon("gv-tls-start", hooks.start_tls_server);

  // The installed amp model pack.
  if (hooks.amp_models_activate) {
    if (auto folder = hooks.amp_models_activate()) gv::log("amp models present -> " + *folder);
  }

  // The update loop.
  if (hooks.update.update_loop) gv::start_daemon("gv-update", hooks.update.update_loop);

  // Headless by request.
  const auto stop_serving = [&hooks] {
    if (hooks.stop_serving) hooks.stop_serving();
  };
  if (env.notray) {
    wait_for_interrupt("gigvane agent running headless (GIGVANE_NOTRAY). Press Ctrl+C to quit.");
    stop_serving();
    return 0;
  }

  // The tray loop owns this thread until it ends.
  std::string failure;
  try {
    if (!hooks.run_tray) throw std::runtime_error("this payload has no tray icon");
    hooks.run_tray(cfg, hooks.update);
    stop_serving();
    return 0;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }

  // Headless after a tray failure; the listeners and the update loop go on.
  wait_for_interrupt("(no tray UI: " + failure + ") — running headless. Press Ctrl+C to quit.");
  stop_serving();
  return 0;
}

StartupConfig default_startup_config() {
  const Settings& s = settings();
  return StartupConfig{.agent_version = std::string(AGENT_VERSION),
                       .host_version = s.host_version,
                       .host = std::string(HOST),
                       .port = s.port,
                       .editor_origin = s.web_editor(),
                       .launch_agent_label = s.launch_agent_label};
}

StartupHooks default_startup_hooks() {
  StartupHooks hooks;
  hooks.ensure_login_items = [](const StartupEnv& env, const StartupConfig& cfg) {
    ensure_login_items(env, cfg);
  };
  hooks.start_server = [] {
    raise_file_limit();
    std::unique_ptr<Listener> listener = start_server(settings());
    if (!listener) {
      return agent_answers_ping(settings().port, std::chrono::seconds(2)) ? ServerStart::agent_running
                                                                         : ServerStart::port_held;
    }
    keep_for_process(std::move(listener));
    return ServerStart::listening;
  };
  hooks.stop_serving = [] {
    if (!stop_process_listeners(kExitGrace)) gv::log("requests still running at exit were abandoned");
  };
  hooks.remove_leftovers = remove_leftovers;
  hooks.start_tls_server = [] { start_tls_server_async(settings()); };
  hooks.amp_models_activate = amp_models_activate;
  hooks.update = update_hooks();
  hooks.run_tray = [](const StartupConfig& cfg, const UpdateHooks& update) { run_tray(cfg, update); };
  return hooks;
}

}  // namespace gv::agent
