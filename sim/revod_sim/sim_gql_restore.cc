// GraphQL handlers of the simulated device: restore mode.
// Each entry is a document exactly as the device's client sends it, the root
// field its answer carries, and the handler (run under the library's lock with
// the variables checked against the document's declarations).

#include "revod_sim/sim_gql.h"

#include <sqlite3.h>

namespace fs = std::filesystem;

namespace gv::sim {

std::vector<Library::Op> Library::restore_ops() {
  using L = Library;
  return {
    {"mutation { startRestore }", "startRestore",
     [](L& l, const Json&) -> Json {
       std::error_code ec;
       fs::remove_all(l.data_dir_ / ".restore", ec);
       fs::create_directories(l.data_dir_ / ".restore");
       l.restore_ = true;
       l.restore_files_.clear();
       return ok_value();
     }},
    {"mutation { closeRestore }", "closeRestore",
     [](L& l, const Json&) -> Json {
       if (!l.restore_) throw GqlError("not in restore mode");
       const fs::path db = l.data_dir_ / ".restore" / "bbeatdb";
       if (!fs::exists(db)) throw GqlError("restore incomplete: no database received");
       // A database that SQLite cannot read would leave the device without a library.
       sqlite3* probe = nullptr;
       bool ok = sqlite3_open_v2(db.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                 sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
       sqlite3_close_v2(probe);
       if (!ok) throw GqlError("restore incomplete: the database is not readable");
       return ok_value();
     }},
  };
}

}  // namespace gv::sim
