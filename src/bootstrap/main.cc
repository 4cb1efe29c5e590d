// gigvane-agent: the host. Keeps a working payload in the per-user folder and
// hands control to it; everything that changes between releases lives in the
// payload.

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "bootstrap/host_lifecycle.h"
#include "bootstrap/host_payload.h"
#include "bootstrap/host_runner.h"
#include "common/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace gv::host;

int host_main(int argc, char** argv) {
  // The settings as this process was started with them, before the host
  // sets its own for the payload.
  const gv::Settings started = gv::load_settings(gv::process_environment());
  const PayloadFiles files = PayloadFiles::in(support_dir());
  ::setenv("GIGVANE_PAYLOAD_DIR", files.dir.c_str(), 1);
  ::setenv("GIGVANE_PAYLOAD_FILE", files.active.c_str(), 1);
  ::setenv("GIGVANE_HOST_VERSION", std::string(HOST_VERSION).c_str(), 1);
  // The payload finds its panel page through this setting; a page the user
  // names comes first.
  if (started.amp_html.empty()) {
    if (const auto panel = packaged_amp_panel()) ::setenv("GIGVANE_AMP_HTML", panel->c_str(), 1);
  }

  promote_staged(files);
  const auto carried = carried_payload();
  seed_if_needed(files, carried);

  PayloadLoader loader(files.dir / "run");
  loader.prune({files.active, files.prev});

  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--selfcheck") return selfcheck(loader, files.active);
  }

  try {
    run_payload(loader, files.active, argc, argv);
    return 0;
  } catch (const std::exception& e) {
    say(std::string("gigvane host: payload boot failed (") + e.what() + "); rolling back\n");
    if (started.rolled_back || !rollback(files, carried)) throw;
  }
  ::setenv("GIGVANE_ROLLED_BACK", "1", 1);
  run_payload(loader, files.active, argc, argv);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return host_main(argc, argv);
  } catch (const std::exception& e) {
    say(std::string("gigvane host: ") + e.what() + "\n");
  } catch (...) {
    say("gigvane host: unknown failure\n");
  }
  return 1;
}
