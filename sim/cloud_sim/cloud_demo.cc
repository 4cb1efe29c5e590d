/*
 * Builds the demo's CloudLibrary: it serves the folder's library.backup and every regular file
 * under stems by file name; an unopenable stems folder simply adds no stems.
 */
#include "cloud_sim/cloud_demo.h"

namespace gv::sim {
namespace fs = std::filesystem;

std::unique_ptr<CloudLibrary> demo_library(CloudSim& sim, const fs::path& dir) {
  auto lib = std::make_unique<CloudLibrary>(sim, kDemoTicket);
  lib->set_library(dir / "library.backup");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "stems", ec)) {
    if (e.is_regular_file()) lib->add_stem(e.path().filename().string(), e.path());
  }
  return lib;
}

}  // namespace gv::sim
