// The track snapshot: the device's tracks table as it stands just before an
// apply, read from the device's own database image.

#include <sqlite3.h>

#include <memory>

#include "apply_plan/live_apply.h"
#include "platform/files.h"

namespace gv::apply {

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }
};

std::runtime_error db_error(sqlite3* db, const std::string& what) {
  return std::runtime_error("apply: " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<long long>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_NULL:
      return nullptr;
    default: {
      // Text, and blobs as the bytes they hold; the conversions of the
      // device client decide what a value means.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      const int n = sqlite3_column_bytes(st, i);
      return std::string(p != nullptr ? p : "", static_cast<size_t>(n));
    }
  }
}

}  // namespace

TrackSnapshot device_tracks_by_pid(device::REvodDevice& dev) {
  const std::optional<std::string> image = dev.get_bytes("/database");
  if (!image || image->empty()) throw device::REvodError("apply: could not read the device database");

  // The image goes through a file of its own, removed with its folder
  // whatever happens below.
  const TempDir tmp("gigvane-apply-db");
  const std::filesystem::path file = tmp / "tracks.db";
  write_file(file, *image);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) throw db_error(raw, "cannot open the device database");

  sqlite3_stmt* raw_st = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT * FROM tracks", -1, &raw_st, nullptr) != SQLITE_OK) {
    throw db_error(db.get(), "cannot read the device's tracks");
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> st(raw_st);

  TrackSnapshot out;
  const int columns = sqlite3_column_count(st.get());
  for (;;) {
    const int step = sqlite3_step(st.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) throw db_error(db.get(), "cannot read the device's tracks");
    Json row = Json::object();
    for (int i = 0; i < columns; ++i) row[sqlite3_column_name(st.get(), i)] = column_value(st.get(), i);
    // A row without integer ids cannot be addressed by a plan.
    const auto pid = row.find("id_project");
    const auto tid = row.find("id");
    if (pid == row.end() || tid == row.end() || !pid->is_number_integer() || !tid->is_number_integer()) continue;
    const long long song = pid->get<long long>();
    const long long track = tid->get<long long>();
    out[song].push_back(TrackRow{track, std::move(row)});
  }
  return out;
}

}  // namespace gv::apply
