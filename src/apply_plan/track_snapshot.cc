// The track snapshot: the device's tracks table as it stands just before an
// apply, read from the device's own database image.

#include <optional>
#include <stdexcept>

#include "apply_plan/live_apply.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace gv::apply {

namespace {

Json column_value(const SqliteStatement& st, int i) {
  switch (st.column_type(i)) {
    case SqliteType::integer:
      return st.column_int(i);
    case SqliteType::real:
      return st.column_double(i);
    case SqliteType::null:
      return nullptr;
    default:
      // Text, and blobs as the bytes they hold; the conversions of the
      // device client decide what a value means.
      return st.column_bytes(i);
  }
}

// The tracks table's rows by song, in table order. Throws SqliteError.
TrackSnapshot tracks_by_pid(SqliteDb& db) {
  SqliteStatement st = db.prepare("SELECT * FROM tracks");
  TrackSnapshot out;
  const int columns = st.column_count();
  while (st.step()) {
    Json row = Json::object();
    for (int i = 0; i < columns; ++i) row[st.column_name(i)] = column_value(st, i);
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

}  // namespace

TrackSnapshot device_tracks_by_pid(device::REvodDevice& dev) {
  const std::optional<std::string> image = dev.get_bytes("/database");
  if (!image || image->empty()) throw device::REvodError("apply: could not read the device database");

  // The image goes through a file of its own, removed with its folder
  // whatever happens below.
  const TempDir tmp("gigvane-apply-db");
  const std::filesystem::path file = tmp / "tracks.db";
  write_file(file, *image);

  std::optional<SqliteDb> db;
  try {
    db.emplace(file, SqliteDb::Mode::read_only);
  } catch (const SqliteError& e) {
    throw std::runtime_error(std::string("apply: cannot open the device database: ") + e.what());
  }
  try {
    return tracks_by_pid(*db);
  } catch (const SqliteError& e) {
    throw std::runtime_error(std::string("apply: cannot read the device's tracks: ") + e.what());
  }
}

}  // namespace gv::apply
