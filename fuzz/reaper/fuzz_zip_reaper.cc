// ZIP archives as the Reaper round-trip unpacks a song's project: names are
// cleaned instead of refused. Two passes over each input:
//  - the platform's cleaning extraction on its own: every path it reports
//    as written is relative, exists and lies inside the folder;
//  - the round-trip's own unpacking, with the download where it lies in
//    production ("_project.zip" in the song folder): an archive the first
//    pass read whole unpacks here too, the download is gone afterwards, and
//    the project found is a ".rpp" file inside the folder.
// Both: every file lands inside the song's folder, no symbolic link appears
// in it whatever the archive holds, and nothing appears beside it.

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent_main/reaper/reaper_roundtrip.h"
#include "platform/zip_archive.h"

namespace {
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("gv-fuzz-reaper-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool inside(const fs::path& base, const fs::path& p) {
  const auto rel = fs::weakly_canonical(p).lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

void write(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Every entry below `song` is inside it and no link; nothing but `keep`
// (and `song`) lies in the scratch folder.
void check_folder(const fs::path& song, const fs::path& keep) {
  const fs::path base = fs::canonical(song);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(song, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink() || !inside(base, it->path())) std::abort();
  }
  if (ec) std::abort();
  for (const auto& e : fs::directory_iterator(scratch())) {
    if (e.path() != keep && e.path() != song) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = scratch() / "project.zip";
  const fs::path song = scratch() / "song";

  fs::remove_all(song);
  fs::create_directories(song);
  write(archive, data, size);
  const fs::path base = fs::canonical(song);
  bool sound = false;
  try {
    gv::ZipReader zip(archive);
    for (const fs::path& written : zip.extract_all_cleaned(song)) {
      if (written.is_absolute() || written.empty() || *written.begin() == "..") std::abort();
      if (!fs::is_regular_file(song / written) || !inside(base, song / written)) std::abort();
    }
    sound = true;
  } catch (const std::runtime_error&) {
  }
  check_folder(song, archive);
  fs::remove(archive);

  fs::remove_all(song);
  fs::create_directories(song);
  const fs::path download = song / "_project.zip";
  write(download, data, size);
  try {
    const std::optional<fs::path> project = gv::agent::unpack_project(download, song);
    if (fs::exists(fs::symlink_status(download))) std::abort();
    if (project) {
      std::string ext = project->extension().string();
      for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ext != ".rpp" || !fs::is_regular_file(fs::symlink_status(*project)) || !inside(base, *project)) {
        std::abort();
      }
    }
  } catch (const std::runtime_error&) {
    if (sound) std::abort();
  }
  check_folder(song, song);
  return 0;
}
