// ZIP archives as the amp model download unpacks a pack: the pack lies in
// the models folder as ".download.zip" beside the marker of the pack
// installed before, and is unpacked member by member. Checks that nothing
// lands outside the folder, no symbolic link appears in it, the marker and
// the download itself keep their bytes, and a failure is one with a message.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "agent_main/amp/amp_models.h"

namespace {
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("gv-fuzz-models-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) std::abort();
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool inside(const fs::path& base, const fs::path& p) {
  const auto rel = fs::weakly_canonical(p).lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path dir = scratch() / "amp-models";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path zip = dir / ".download.zip";
  const fs::path marker = dir / ".installed";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream(zip, std::ios::binary) << bytes;
    std::ofstream(marker, std::ios::binary) << "1.0.0\n";
  }
  try {
    gv::agent::unpack_models_pack(zip, dir);
  } catch (const std::runtime_error&) {
  }
  if (!fs::is_regular_file(fs::symlink_status(zip)) || slurp(zip) != bytes) std::abort();
  if (!fs::is_regular_file(fs::symlink_status(marker)) || slurp(marker) != "1.0.0\n") std::abort();

  const fs::path base = fs::canonical(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !inside(base, it->path())) std::abort();
  }
  if (ec) std::abort();
  for (const auto& e : fs::directory_iterator(scratch())) {
    if (e.path() != dir) std::abort();
  }
  return 0;
}
