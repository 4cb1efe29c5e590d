/*
 * Restores a backup archive onto the device and reads a database image's version. walk_uploads
 * fixes the one upload order. scan runs it with a counting sink to get the total and the first
 * unsendable name. restore runs it again through for_each_upload, streaming each member to the
 * device while Progress publishes the counts in the deploy status record. db_config_version writes
 * the bytes to a temporary file so db_config_version_at can open it read-only with SQLite.
 */
#include "agent_main/sync/sync_archive.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>

#include "agent_main/sync/sync_state.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/sqlite.h"

namespace gv::agent {

namespace {

bool is_directory(std::string_view name) { return !name.empty() && name.back() == '/'; }

// Only the last four characters are compared, after lowercasing, so "Song.ZIP" matches, and so
// does a name that is exactly ".zip".
bool is_song_archive(std::string_view name) {
  if (name.size() < 4) return false;
  return lower(name.substr(name.size() - 4)) == ".zip";
}

// CR, LF and the double quote are the characters a restore upload's multipart header cannot carry
// in a file name.
bool unsendable(std::string_view name) { return name.find_first_of("\r\n\"") != std::string_view::npos; }

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_replacing(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte sets the sequence length and its payload bits. A stray continuation byte
    // (10xxxxxx), or a byte from 0xF8 up, leaves len at 0, which makes the sequence invalid.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence that runs past the end of the input is invalid.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // This rejects overlong forms, code points above U+10FFFF and surrogates. For example, C0 80
      // decodes to 0, which is below the minimum 0x80, so it is replaced.
      const unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only the lead byte is consumed, and the following bytes are judged again on their own. So
      // a cut-short E2 82 becomes two U+FFFD, one for each byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// What the scan of an archive found.
struct Scan {
  std::size_t uploads = 0;
  std::optional<std::string> unsendable;
};

// Every upload of a restore in the order it sends them (see for_each_upload).
// A song archive that cannot be read throws, or, when `unreadable_song` is
// given, is passed to it instead.
void walk_uploads(const ZipReader& archive, const UploadSink& send,
                  const std::function<void(const std::string& song)>& unreadable_song = {}) {
  // "bbeatdb" is held back and sent once at the end, even if the archive lists it more than once.
  bool has_db = false;
  for (const std::string& name : archive.names()) {
    if (is_directory(name)) continue;
    if (name == "bbeatdb") {
      has_db = true;
      continue;
    }
    if (!is_song_archive(name)) {
      send(archive, name);
      continue;
    }
    // Read in place, each file in pieces as it is sent: memory stays flat
    // whatever the song's size.
    std::optional<ZipReader> song;
    // Only opening the song archive is guarded; a failure while listing or sending its members
    // still propagates.
    try {
      song.emplace(archive, name);
    } catch (const std::exception&) {
      if (!unreadable_song) throw;
      unreadable_song(name);
      continue;
    }
    for (const std::string& inner : song->names()) {
      if (!is_directory(inner)) send(*song, inner);
    }
  }
  if (has_db) send(archive, "bbeatdb");
}

Scan scan(const ZipReader& archive) {
  Scan s;
  // Unlike a restore, the scan never throws on a song archive that cannot be opened; it counts
  // that archive as one upload.
  walk_uploads(
      archive,
      [&s](const ZipReader&, const std::string& member) {
        // Only the first unsendable name is kept, but every name is still counted.
        if (!s.unsendable && unsendable(member)) s.unsendable = member;
        ++s.uploads;
      },
      [&s](const std::string&) { ++s.uploads; });  // the restore fails when it reaches it
  return s;
}

class Progress {
 public:
  // The constructor resets both counters in the status record, so it has to be built before the
  // first send_member.
  explicit Progress(std::size_t total) : total_(total) {
    deploy_status().set({{"up_total", static_cast<long long>(total)}, {"up_done", 0}});
  }
  void sent_one() {
    ++done_;
    // With a total of 12, for example, the third file gives up_done 3 and the detail "… 3/12".
    deploy_status().set({{"up_done", static_cast<long long>(done_)},
                         {"detail", "Sending to your R.Evod… " + std::to_string(done_) + "/" + std::to_string(total_)}});
  }

 private:
  std::size_t total_;
  std::size_t done_ = 0;
};

// One member of `zip`, sent in pieces as it is read.
void send_member(device::REvodDevice& dev, const ZipReader& zip, const std::string& member, Progress& progress) {
  // The member's full size is announced first, then zip hands its bytes to the device's sink piece
  // by piece; returning true keeps the read going.
  dev.restore_upload(
      member, zip.size(member),
      [&](const std::function<void(std::string_view)>& sink) {
        zip.read_to(member, [&](std::string_view piece) {
          sink(piece);
          return true;
        });
      },
      restore_ctype(member));
  // A file counts as sent only once its upload call has returned.
  progress.sent_one();
}

}  // namespace

std::string db_config_version(std::string_view data) {
  // Empty data returns at once, with no temporary file created.
  if (data.empty()) return "";
  std::optional<TempFile> file;
  try {
    file.emplace("gigvane-db", data);
  } catch (const std::runtime_error&) {
    return "";  // no room for the image: the version stays unknown
  }
  return db_config_version_at(file->path());
}

std::string db_config_version_at(const std::filesystem::path& image) {
  std::string version;
  try {
    SqliteDb db(image, SqliteDb::Mode::read_only);
    // Only the first matching row is read. A text value is taken as it is, a blob is made into
    // valid UTF-8, and any other type leaves the version empty.
    SqliteStatement st = db.prepare("SELECT value FROM config WHERE name='version'");
    if (st.step()) {
      const SqliteType type = st.column_type(0);
      if (type == SqliteType::text) {
        version = st.column_bytes(0);
      } else if (type == SqliteType::blob) {
        version = utf8_replacing(st.column_bytes(0));
      }
    }
  } catch (const SqliteError&) {
    // not a database, or no version in it: unknown
  }
  return std::string(trim(version));
}

std::string restore_ctype(std::string_view name) {
  // The keys are lower case and the extension is lowercased before the lookup, so "TAKE.WAV" gets
  // "audio/wave". Only the text after the last dot counts, so "a.tar.gz" is looked up as "gz".
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"wav", "audio/wave"}, {"json", "application/json"}, {"mp4", "video/mp4"},   {"mov", "video/quicktime"},
      {"png", "image/png"},  {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"}, {"mid", "audio/midi"},
      {"pdf", "application/pdf"}};
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto it = kTypes.find(lower(name.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Each of these two calls does a full scan, so using both reads the archive twice.
std::size_t count_uploads(const ZipReader& archive) { return scan(archive).uploads; }

std::optional<std::string> unsendable_member_name(const ZipReader& archive) { return scan(archive).unsendable; }

void for_each_upload(const ZipReader& archive, const UploadSink& send) { walk_uploads(archive, send); }

void restore(const std::filesystem::path& path, device::REvodDevice& dev) {
  // Disconnecting re-locks the device. Its own failure is swallowed, so the exception that escapes
  // is the one that caused the re-lock.
  const auto relock = [&dev] {
    try {
      dev.disconnect();
    } catch (...) {
    }
  };
  try {
    const ZipReader archive(path);
    // The scan runs before start_restore, so an archive with an unsendable name is refused before
    // the device is touched.
    const Scan s = scan(archive);
    if (s.unsendable) {
      throw std::runtime_error("This library can't be sent to the R.Evod: the file name “" + *s.unsendable +
                               "” holds a line break or a double quote. Nothing was changed on the R.Evod.");
    }
    Progress progress(s.uploads);
    dev.start_restore();
    // Any exception from an upload, including the one for_each_upload throws on an unreadable song
    // archive, reaches the catch below, which re-locks and rethrows.
    for_each_upload(archive, [&](const ZipReader& zip, const std::string& member) {
      send_member(dev, zip, member, progress);
    });
  } catch (...) {
    relock();
    throw;
  }
  // close_restore is outside the re-lock block: once everything has been sent, the device is not
  // disconnected, and a failed close is only logged.
  try {
    dev.close_restore();
  } catch (const std::exception& e) {
    log(std::string("closeRestore: no clean reply (device rebooting) — ") + e.what());
  }
}

}  // namespace gv::agent
