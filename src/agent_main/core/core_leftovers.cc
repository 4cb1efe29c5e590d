#include "agent_main/core/core_leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "agent_main/amp/amp_models.h"
#include "agent_main/api/api_server.h"
#include "agent_main/core/core_settings.h"
#include "agent_main/sync/sync_state.h"
#include "agent_main/update/update_payload.h"
#include "agent_main/update/update_service.h"
#include "platform/files.h"

namespace gv::agent {

namespace fs = std::filesystem;

bool take_instance_lock(const fs::path& dir) noexcept {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / ".agent.lock";
  // Close-on-exec: a restart's new image takes the lock afresh.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the process's life
}

void remove_leftovers() noexcept {
  try {
    const Settings& s = settings();
    const fs::path home = s.home.empty() ? home_dir() : fs::path(s.home);
    if (!take_instance_lock(s.payload_dir.empty() ? home / "gigvane" : fs::path(s.payload_dir))) return;
    remove_sync_leftovers(sync_config().deploy_dir);
    remove_amp_leftovers();
    remove_update_leftovers(process_updater().config().paths);
    const auto [cert, key] = localcert_paths(s);
    remove_write_leftovers(cert);
    remove_write_leftovers(key);
    // The prefixes of the agent's TempDir and TempFile names: the live
    // apply's stems and database image, the Reaper import, the database
    // images of the deploy's version check and of the pull, and song
    // archives the deploy inflated to disk.
    remove_stale_temporaries(
        {"gigvane-apply", "gigvane-apply-db", "gigvane-reaper", "gigvane-db", "gigvane-pull-db", "gigvane-zip"});
  } catch (...) {
    // Clean-up never stops the agent from starting.
  }
}

}  // namespace gv::agent
