/*
 * Implements the pull. revod_pull checks the request, claims the sync slot and starts pull_worker
 * on a daemon thread. The worker finds and unlocks the device, has assemble_device_backup write
 * the snapshot archive, then streams that archive to the cloud with upload_snapshot. The archive
 * is built from the device database: read_library turns its image into songs, tracks and media
 * extensions, and stream_member copies each stem and media file into its archive member. Progress
 * and outcome go into the pull status record, which claim_sync sets active and the worker or
 * fail_job sets inactive at the end; every failure leaves through fail_job, which also removes the
 * snapshot.
 */
#include "agent_main/sync/sync_pull.h"

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "agent_main/access/device_access.h"
#include "agent_main/access/device_select.h"
#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/core/core_crash_point.h"
#include "agent_main/sync/sync_download.h"
#include "agent_main/sync/sync_state.h"
#include "common/daemon_thread.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/sqlite.h"
#include "platform/zip_stream_writer.h"

namespace gv::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPullTitle = "R.Evod → gigvane";

constexpr double kFileSeconds = 600;
// 30 minutes, set as the upload request's idle_timeout.
constexpr std::chrono::seconds kUploadIdle{1800};
// The most the body reader reads per call (256 KiB), whatever capacity the HTTP client offers;
// each read also updates progress, so this bounds the gap between updates.
constexpr size_t kUploadPiece = 262144;


// ---- the device database ----------------------------------------------------

struct Song {
  long long id = 0;
  long long media = 0;
  bool midi = false;
};

// The rows the backup needs, keyed by id; a song with no track rows has no entry in `tracks`.
struct Library {
  std::vector<Song> songs;                         // ascending id
  std::map<long long, std::vector<long long>> tracks;  // song id -> track ids, in row order
  std::map<long long, std::string> extensions;     // media id -> extension
};

// The device database's image in a file of its own, opened read-only; both
// go away with the object. Throws SqliteError with the database's message.
class Database {
 public:
  // SQLite opens a file, so the image is written to a temporary file first. file_ is declared
  // before db_, so the file exists when the database opens and is destroyed after it.
  explicit Database(std::string_view image)
      : file_("gigvane-pull-db", image), db_(file_.path(), SqliteDb::Mode::read_only) {}

  // Calls row(statement) for each row of sql.
  template <class Row>
  void each(const char* sql, const Row& row) {
    // The statement lives only for this loop; `row` sees it positioned at each row in turn.
    SqliteStatement st = db_.prepare(sql);
    while (st.step()) row(st);
  }

 private:
  TempFile file_;
  SqliteDb db_;
};

Library read_library(std::string_view image) {
  Library lib;
  Database db(image);
  // ORDER BY id gives the ascending order `songs` promises, which also fixes the song numbering in
  // the detail messages.
  db.each("SELECT id,id_media,has_midi FROM projects ORDER BY id", [&](const SqliteStatement& st) {
    lib.songs.push_back(Song{st.column_int(0), st.column_int(1), st.column_int(2) != 0});
  });
  // No ORDER BY: a song's track ids follow the order in which the query returns the rows.
  db.each("SELECT id,id_project FROM tracks",
          [&](const SqliteStatement& st) { lib.tracks[st.column_int(1)].push_back(st.column_int(0)); });
  // Only the media query may fail; a failure reading projects or tracks escapes to the caller.
  try {
    db.each("SELECT id,extension FROM media", [&](const SqliteStatement& st) {
      // The extension as C text: up to its first NUL byte.
      const std::string bytes = st.column_bytes(1);
      // Example: bytes "mov" followed by NULs become "mov"; bytes with no NUL are kept whole,
      // since find gives npos.
      const std::string ext = bytes.substr(0, bytes.find('\0'));
      lib.extensions[st.column_int(0)] = ext.empty() ? "mp4" : ext;
    });
  } catch (const std::runtime_error&) {
    lib.extensions.clear();  // no media table: every media member ends in ".mp4"
  }
  return lib;
}

// ---- fetching files -----------------------------------------------------------

// Streams a device file into a member of `zip`. False when the device served
// nothing (a status other than 200, no answer, an empty body, or a body cut
// short); transport failures escape. No stem or media file is ever empty, so
// a 200 without a byte is no file at all.
bool stream_member(device::REvodDevice& dev, const std::string& path, ZipStreamWriter& zip, const std::string& member) {
  // The first event carries the status and headers; each later event carries body data until
  // next() gives nothing.
  device::DeviceStream s = dev.stream(path, kFileSeconds);
  auto ev = s.next();
  if (!ev || ev->status != 200) return false;
  std::optional<std::uint64_t> length;
  if (const auto it = ev->headers.find("content-length"); it != ev->headers.end()) {
    try {
      // A length that does not parse is treated as absent, so the body is buffered whole.
      length = std::stoull(it->second);
    } catch (const std::exception&) {
    }
  }
  // True only when a length was declared and it is zero.
  if (length == 0u) return false;
  if (!length) {
    // Without a declared length the file is taken whole before it is written.
    std::string body;
    while (auto d = s.next()) body.append(d->data);
    if (body.empty()) return false;
    zip.add(member, body);
    return true;
  }
  zip.begin_member(member, *length);
  std::uint64_t got = 0;
  while (auto d = s.next()) {
    // A body longer than declared stops the copy before the excess is written. Example: length 100
    // with chunks of 60 and 60 writes 60, breaks, and returns false.
    if (got + d->data.size() > *length) break;
    zip.write(d->data);
    got += d->data.size();
  }
  if (got != *length) return false;  // cut short: the caller aborts the whole snapshot
  zip.end_member();
  return true;
}

// ---- the upload -----------------------------------------------------------------

Json upload_snapshot(const fs::path& file, const std::string& url) {
  StatusRecord& st = pull_status();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  // The size is taken before sending and declared as body_size.
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  std::int64_t total = 0;

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.idle_timeout = kUploadIdle;
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.body_size = size;
  // Captures the stream, the running total and the record by reference; they stay valid because
  // https_fetch runs inside this function.
  req.body_reader = [&](char* buf, size_t cap) -> size_t {
    in.read(buf, static_cast<std::streamsize>(std::min(cap, kUploadPiece)));
    const auto n = static_cast<std::int64_t>(in.gcount());
    // At end of file the read yields 0 bytes without bad(), and 0 is returned; only a failed read
    // throws.
    if (n == 0 && in.bad()) throw std::runtime_error("cannot read " + file.string());
    total += n;
    // Example: size 1000 and total 250 gives 25%. The check on size avoids dividing by zero for an
    // empty file.
    if (size > 0) {
      st.set({{"up_done", total},
              {"detail", "Uploading snapshot to the cloud… " + std::to_string(100 * total / size) + "%"}});
    } else {
      st.set({{"up_done", total}});
    }
    return static_cast<size_t>(n);
  };
  HttpResponse resp;
  try {
    resp = https_fetch(req);
  } catch (const HttpError& e) {
    // The client's message is scrubbed, so the ticket in the URL's query never reaches the user or
    // the log.
    throw std::runtime_error(scrub_url(e.what(), url));
  }
  // An empty answer counts as success with no version.
  if (resp.body.empty()) return Json::object();
  Json answer;
  try {
    answer = parse_json(resp.body);
  } catch (const std::exception&) {
    throw std::runtime_error("The cloud's answer to the snapshot upload couldn't be read.");
  }
  // Valid JSON that is not an object, such as an array, is refused with the same message.
  if (!answer.is_object()) throw std::runtime_error("The cloud's answer to the snapshot upload couldn't be read.");
  return answer;
}

// Text is used verbatim; any other value goes through json_text.
std::string version_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text(v); }

void pull_worker(const std::string& upload_base, const std::string& ticket, const std::string& host, int scope) {
  StatusRecord& st = pull_status();
  const SyncConfig config = sync_config();
  const fs::path snapshot = config.deploy_dir / kSnapshotFile;

  // Counters left over from an earlier pull are zeroed before the phase moves on from "starting".
  st.set({{"songs_done", 0}, {"songs_total", 0}, {"up_done", 0}, {"up_total", 0}});
  st.set({{"active", true},
          {"phase", "device"},
          {"error", nullptr},
          {"finished", false},
          {"version", nullptr},
          {"detail", "Finding your R.Evod…"}});
  notify("Saving your R.Evod to the cloud…", kPullTitle);
  try {
    fs::create_directories(config.deploy_dir);
    // A live apply's device work goes first; the worker waits for it.
    device_access().wait_for_apply();
    // Both a missing device and one that cannot be reached end with the same message.
    std::optional<device::REvodDevice> dev = select_device(host, scope);
    if (!dev || !dev->reachable()) {
      throw std::runtime_error("No R.Evod found on your network. Power it on, same Wi-Fi, and try again.");
    }
    if (!dev->connect(6)) {
      throw std::runtime_error("Couldn't put the R.Evod in transfer mode. Put it on the home screen and retry.");
    }
    st.set({{"phase", "read"}, {"detail", "Reading library from the R.Evod…"}});
    // The device leaves transfer mode whether or not the library was read.
    try {
      // On failure the partial snapshot stays on disk until fail_job removes it.
      assemble_device_backup(*dev, snapshot);
    } catch (...) {
      relock_quietly(*dev);
      throw;
    }
    relock_quietly(*dev);
    crash_point("pull.assembled");

    // up_total comes from the finished archive's size, and the upload's up_done counts towards it.
    st.set({{"phase", "upload"},
            {"up_total", static_cast<long long>(fs::file_size(snapshot))},
            {"up_done", 0},
            {"detail", "Uploading snapshot to the cloud…"}});
    notify("Uploading the snapshot to the cloud…", kPullTitle);
    const Json answer = upload_snapshot(snapshot, ingest_url(upload_base, ticket));
    // A null or empty-text error is ignored. Any other value fails the pull with its text; for
    // example {"error": 5} throws "5" as rendered by version_text.
    if (const auto it = answer.find("error"); it != answer.end() && !it->is_null() && !(it->is_string() && it->empty())) {
      throw std::runtime_error(version_text(*it));
    }
    const Json version = answer.contains("version") ? answer["version"] : Json(nullptr);
    const bool has_version = !version.is_null();
    const std::string vt = has_version ? version_text(version) : "";
    // The name goes before the record says the pull has ended (a new pull
    // may start at once and writes a snapshot of that name); the space, slow
    // to give back for gigabytes on some filesystems, only after.
    const DeferredRemoval snapshot_gone = remove_deferred(snapshot);
    // `version` keeps the JSON value as the cloud sent it; only the messages use its text.
    st.set({{"active", false},
            {"finished", true},
            {"phase", "done"},
            {"version", version},
            {"detail", has_version ? "Saved to the cloud as version " + vt + "." : std::string("Saved to the cloud.")}});
    notify(has_version ? "✓ R.Evod saved to the cloud (version " + vt + ")." : std::string("✓ R.Evod saved to the cloud."),
           kPullTitle);
  } catch (const std::exception& e) {
    // Both catch paths end through fail_job, which removes the snapshot before marking the record
    // inactive.
    fail_job(st, snapshot, e.what(), JobFailure{"Save-to-cloud failed: ", kPullTitle, "pull failed: "});
  } catch (...) {
    fail_job(st, snapshot, "unknown failure", JobFailure{"Save-to-cloud failed: ", kPullTitle, "pull failed: "});
  }
}

}  // namespace

fs::path assemble_device_backup(device::REvodDevice& dev, const fs::path& out) {
  StatusRecord& st = pull_status();
  const std::optional<std::string> image = dev.get_bytes("/database");
  // The whole database image is held in memory; a missing or empty image aborts before the archive
  // is created.
  if (!image || image->empty()) throw std::runtime_error("couldn't read the device database");
  const Library lib = read_library(*image);
  const size_t n = lib.songs.size();
  st.set({{"songs_total", static_cast<long long>(n)}});

  ZipStreamWriter zip(out);
  // The raw database image is the archive's first member.
  zip.add("bbeatdb", *image);
  // A std::set, so media shared by several songs is fetched once, in ascending id order.
  std::set<long long> media;
  for (size_t i = 0; i < n; ++i) {
    const Song& song = lib.songs[i];
    st.set({{"detail", "Reading song " + std::to_string(i + 1) + "/" + std::to_string(n) + " from the R.Evod…"}});
    const std::string sid = b64id(song.id);
    {
      // Written straight into its member of the backup: no song is held whole.
      ZipStreamWriter song_zip(zip, sid + ".zip");
      if (const auto it = lib.tracks.find(song.id); it != lib.tracks.end()) {
        for (const long long track : it->second) {
          const std::string tid = b64id(track);
          if (!stream_member(dev, "/trackfile?track_id=" + tid, song_zip, sid + "_" + tid + ".wav")) {
            throw std::runtime_error("couldn't read a stem off the R.Evod (song " + std::to_string(song.id) +
                                     ", track " + std::to_string(track) +
                                     ") — aborted to avoid saving an incomplete library");
          }
          const auto wave = dev.get_bytes("/waveform?track_id=" + tid);
          // A missing waveform gets an empty placeholder and does not abort the snapshot, unlike a
          // missing stem.
          song_zip.add(sid + "_" + tid + ".json", wave && !wave->empty() ? *wave : std::string(R"({"wavepoints":[]})"));
        }
      }
      // Ends the song's member before the outer archive takes its next member, the .mid or the
      // next song.
      song_zip.close();
    }
    if (song.midi) {
      const auto midi = dev.get_bytes("/midifile?project_id=" + sid);
      // A song flagged as having MIDI but served none is saved without it.
      if (midi && !midi->empty()) zip.add(sid + ".mid", *midi);
    }
    // A media id of 0 means the song has no media.
    if (song.media != 0) media.insert(song.media);
    st.set({{"songs_done", static_cast<long long>(i + 1)}});
  }
  size_t j = 0;
  for (const long long id : media) {
    ++j;
    st.set({{"detail", "Reading video/media " + std::to_string(j) + "/" + std::to_string(media.size()) +
                           " from the R.Evod…"}});
    const auto ext = lib.extensions.find(id);
    // An id without an extension row, or any id when the media query failed, gets ".mp4".
    const std::string name = b64id(id) + "." + (ext == lib.extensions.end() ? std::string("mp4") : ext->second);
    if (!stream_member(dev, "/mediafile?media_id=" + b64id(id), zip, name)) {
      throw std::runtime_error("couldn't read a video/media file off the R.Evod (media " + std::to_string(id) +
                               ") — aborted to avoid saving an incomplete library");
    }
  }
  zip.close();
  return out;
}

Json revod_pull(const Json& body) {
  const std::string base = without_trailing_slashes(text_member(body, "base"));
  std::string upload_base = without_trailing_slashes(text_member(body, "upload_base"));
  if (upload_base.empty()) upload_base = base;
  const std::string ticket = text_member(body, "ticket");
  const std::string host = host_of(body);
  const int scope = scope_of(body);
  // These checks run before claim_sync, so a refused request leaves the status record untouched.
  if (ticket.empty() || upload_base.empty()) return Json{{"error", "missing ticket/upload_base"}};
  if (!trusted_base(sync_config().settings, upload_base)) return Json{{"error", "untrusted server"}};
  if (!claim_sync(pull_status())) return Json{{"error", "A R.Evod sync is already running"}};
  try {
    // Everything is captured by value, so the thread does not refer to this function's locals.
    start_daemon("gv-pull", [upload_base, ticket, host, scope] { pull_worker(upload_base, ticket, host, scope); });
  } catch (const std::exception& e) {
    // claim_sync has already set `active` true; without this reset every later start would be
    // refused as already running.
    pull_status().set({{"active", false}, {"phase", "error"}, {"error", e.what()}, {"detail", e.what()}});
    return Json{{"error", e.what()}};
  }
  return Json{{"ok", true}, {"started", true}};
}

}  // namespace gv::agent
