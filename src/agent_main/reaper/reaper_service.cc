// The Reaper round-trip's wiring: its configuration, the walk over a song
// folder and the registration of its two operations.

#include <algorithm>
#include <system_error>

#include "agent_main/reaper/reaper_roundtrip.h"
#include "platform/files.h"

namespace gv::agent {

namespace fs = std::filesystem;

// Builds the live configuration: the current settings, a root folder and a launcher that opens
// files with the desktop's default handler.
ReaperConfig default_reaper_config() {
  ReaperConfig cfg;
  cfg.settings = settings();
  // An empty `home` setting falls back to the user's home directory, and everything goes under
  // "gigvane/reaper" below it.
  const fs::path home = cfg.settings.home.empty() ? home_dir() : fs::path(cfg.settings.home);
  cfg.root = home / "gigvane" / "reaper";
  cfg.launch = [](const fs::path& file) { return launch(file); };
  return cfg;
}

// Calls `fn` for each regular file under `folder`, a folder's own files before any of its
// subfolders' files. Because symlink_status describes the link itself, symlinks are neither
// followed nor reported. Any directory error quietly ends the walk of that folder.
void walk_files(const fs::path& folder, const std::function<void(const fs::path&)>& fn) {
  std::vector<fs::path> subfolders;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      subfolders.push_back(it->path());
    } else if (fs::is_regular_file(st)) {
      fn(it->path());
    }
  }
  // The recursion runs after the loop has ended and its iterator is gone, so only one directory is
  // held open at a time however deep the tree goes.
  for (const fs::path& sub : subfolders) walk_files(sub, fn);
}

void install_reaper_service(Operations& ops, ReaperConfig cfg) {
  // Both handlers share one immutable copy of the config, which stays alive as long as either
  // registered lambda.
  auto shared = std::make_shared<const ReaperConfig>(std::move(cfg));
  ops.register_operation(Op::reaper_open, [shared](const Json& body) { return Reply(reaper_open(*shared, body)); });
  ops.register_operation(Op::reaper_import,
                         [shared](const Json& body) { return Reply(reaper_import(*shared, body)); });
}

void install_reaper_service() { install_reaper_service(operations(), default_reaper_config()); }

}  // namespace gv::agent
