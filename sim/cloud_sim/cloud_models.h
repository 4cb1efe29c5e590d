#pragma once
// The cloud's amp model pack: the manifest at "/download/amp/models.json" and
// the pack (a ZIP archive) it points at, plus a small demo pack of amp
// captures and cabinet impulse responses made on the spot.

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"

namespace gv::sim {

inline constexpr const char* kModelsManifestPath = "/download/amp/models.json";

struct PackMember {
  std::string name;   // stored exactly as given (hostile names included)
  std::string bytes;  // the content; a link's target for `symlink` members
  bool symlink = false;
};

// Three linear amp captures under "amps/" and two impulse responses (48 kHz,
// 32-bit float WAV) under "cabs/"; `tag` goes into the capture names so two
// packs can be told apart.
std::vector<PackMember> demo_model_pack(const std::string& tag = "");
// The two impulse responses of the demo pack.
std::vector<PackMember> demo_cabinets();
// A pack of the ".nam" captures under `amps_dir` (at their relative paths
// under "amps/", sorted) and the demo cabinets. Throws when the folder
// cannot be read.
std::vector<PackMember> model_pack_of(const std::filesystem::path& amps_dir);

// The members as a ZIP archive, in the order given.
std::string zip_model_pack(const std::vector<PackMember>& members);

struct ModelsManifest {
  std::string url;     // where the pack lies
  std::string sha256;  // lower-case hex
  long long bytes = 0;
  std::string version;
  int amps = 0;
  int cabs = 0;
};
// {"url", "sha256", "bytes", "version", "amps", "cabs"}.
std::string models_manifest_json(const ModelsManifest& m);

// Serves `pack` at GET `pack_path` and, at GET kModelsManifestPath, a manifest
// naming it on this simulator with its size and digest. Returns the manifest
// served; serve the manifest again (serve_bytes) to vary it.
ModelsManifest serve_models(CloudSim& sim, const std::string& pack, const std::string& version, int amps, int cabs,
                            const std::string& pack_path = "/download/amp/pack.zip");

}  // namespace gv::sim
