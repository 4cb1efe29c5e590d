#pragma once
// The simulated cloud of the demo (scripts/run.sh): the library a deploy
// fetches, the stems a live apply fetches, and the endpoint that keeps a
// pulled library, all under the ticket "demo".

#include <filesystem>
#include <memory>

#include "cloud_sim/cloud_library.h"
#include "cloud_sim/cloud_sim.h"

namespace gv::sim {

inline constexpr const char* kDemoTicket = "demo";

// Serves dir/library.backup and every file of dir/stems under its name;
// pulled libraries are kept in the library's store folder.
[[nodiscard]] std::unique_ptr<CloudLibrary> demo_library(CloudSim& sim, const std::filesystem::path& dir);

}  // namespace gv::sim
