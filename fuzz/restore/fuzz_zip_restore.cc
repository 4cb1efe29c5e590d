// ZIP archives as a deploy reads the library backup it downloaded: the
// check for the database, the library version read from it, the count of
// uploads and the check of names made before anything reaches the device,
// and the restore's walk over every file it sends (song archives opened in
// memory, each file streamed in pieces). Checks that the walk sends exactly
// as many files as were counted, "bbeatdb" once and last, that a file that
// streams without an error streams the size announced for it (the upload's
// length), and that reading the database leaves no temporary file behind.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent_main/sync/sync_archive.h"
#include "platform/zip_archive.h"

namespace {
namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("gv-fuzz-restore-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The database check's temporary copy lands here, where it is looked for.
    ::setenv("TMPDIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = scratch() / "library.backup";
  {
    std::ofstream f(archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const gv::ZipReader zip(archive);
    if (zip.contains("bbeatdb")) {
      try {
        (void)gv::agent::db_config_version(zip.read("bbeatdb"));
      } catch (const std::runtime_error&) {
      }
    }
    const std::size_t counted = gv::agent::count_uploads(zip);
    (void)gv::agent::unsendable_member_name(zip);

    std::size_t sent = 0;
    bool db_sent = false;
    bool walked = false;
    try {
      gv::agent::for_each_upload(zip, [&](const gv::ZipReader& from, const std::string& member) {
        if (db_sent) std::abort();  // something after the database
        if (&from == &zip && member == "bbeatdb") db_sent = true;
        ++sent;
        const std::uint64_t announced = from.size(member);
        std::uint64_t streamed = 0;
        try {
          from.read_to(member, [&](std::string_view piece) {
            streamed += piece.size();
            return true;
          });
        } catch (const std::runtime_error&) {
          return;  // a damaged member fails its upload with a message
        }
        if (streamed != announced) std::abort();
      });
      walked = true;
    } catch (const std::runtime_error&) {
    }
    if (walked && sent != counted) std::abort();
    if (walked && db_sent != zip.contains("bbeatdb")) std::abort();
  } catch (const std::runtime_error&) {
  }
  for (const auto& e : fs::directory_iterator(scratch())) {
    if (e.path() != archive) std::abort();
  }
  return 0;
}
