// The library backup archive's pieces: versions of database images, content
// types, upload counts, names that cannot be sent, and the memory a restore's
// reading of song archives takes.
#include <gtest/gtest.h>

#include <fstream>

#include "agent_main/sync/sync_archive.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/zip_archive.h"
#include "platform/zip_stream_writer.h"

namespace gv::agent {
namespace {

// A database image whose config table holds `insert` (an SQL value expression).
std::string image_with(const std::string& create, const std::string& insert) {
  // The database file lives in a temporary directory; only its bytes outlive the call.
  TempDir dir;
  const auto path = dir / "db";
  std::string sql = create;
  // An empty `insert` adds no INSERT statement, which is how the "no row" and "no config table"
  // cases are built.
  if (!insert.empty()) sql += "; INSERT INTO config(name, value) VALUES('version', " + insert + ")";
  {
    // The inner scope closes the database before read_file, so the returned image is the file as
    // it stands after closing.
    SqliteDb db(path, SqliteDb::Mode::read_write_create);
    EXPECT_NO_THROW(db.exec(sql)) << sql;
  }
  return read_file(path);
}

// A version comes only from a text or blob value: blob bytes are read as UTF-8 with an invalid
// byte replaced by U+FFFD, and whitespace around the text is trimmed. An integer, a real, NULL, a
// missing row or table, bytes that are no database, and an empty image all give "".
TEST(SyncArchiveTest, DatabaseVersion) {
  const std::string table = "CREATE TABLE config(name TEXT, value)";
  struct Case {
    const char* name;
    std::string image;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", image_with(table, "'5.0.5'"), "5.0.5"},
      {"text with spaces", image_with(table, "'  5.1.0 '"), "5.1.0"},
      {"bytes with a line feed", image_with(table, "X'352E302E350A'"), "5.0.5"},
      {"invalid UTF-8 bytes", image_with(table, "X'35FF'"), "5\xEF\xBF\xBD"},
      {"an integer", image_with(table, "5"), ""},
      {"a real", image_with(table, "5.5"), ""},
      {"null", image_with(table, "NULL"), ""},
      {"no row", image_with(table, ""), ""},
      {"no config table", image_with("CREATE TABLE other(x)", ""), ""},
      {"random bytes", std::string(5000, '\x5a'), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db_config_version(c.image), c.want);
  }
}

// The type follows the last extension, whatever its case. A name with no dot, an empty extension,
// or an unknown last extension such as "gz" gives application/octet-stream.
TEST(SyncArchiveTest, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MQ==_MQ==.wav", "audio/wave"}, {"X.WAV", "audio/wave"},       {"a.json", "application/json"},
      {"v.mp4", "video/mp4"},          {"v.MOV", "video/quicktime"},  {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},         {"i.jpeg", "image/jpeg"},      {"s.mid", "audio/midi"},
      {"c.pdf", "application/pdf"},    {"bbeatdb", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"}, {"noext.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(restore_ctype(name), type) << name;
}

TEST(SyncArchiveTest, CountsAndUnsendableNames) {
  TempDir dir;
  const auto make = [&](const std::string& file, const std::vector<std::pair<std::string, std::string>>& members) {
    ZipStreamWriter z(dir / file);
    for (const auto& [n, b] : members) z.add(n, b);
    z.close();
    return dir / file;
  };
  // An in-memory song archive of three members, later stored inside the backup as "MQ==.zip".
  ZipStreamWriter song;
  song.add("MQ==_MQ==.wav", "w");
  song.add("MQ==_MQ==.json", "j");
  song.add("MQ==_Mg==.wav", "w");
  song.close();
  const std::string song_bytes = song.take();

  // A backup that holds only the database counts as one upload.
  EXPECT_EQ(count_uploads(ZipReader(make("db.backup", {{"bbeatdb", "x"}}))), 1u);
  const ZipReader mixed(make("mixed.backup", {{"bbeatdb", "x"},
                                              {"dir/", ""},
                                              {"MQ==.zip", song_bytes},
                                              {"Mg==.Zip", "not a zip"},
                                              {"MQ==.mid", "m"}}));
  // The database, the real song archive's three members, one for the "Mg==.Zip" member that holds
  // no archive, and one for the MIDI file; the directory entry adds nothing.
  EXPECT_EQ(count_uploads(mixed), 1u + 3u + 1u + 1u);
  // None of these names holds a line break or a double quote, so none is reported.
  EXPECT_EQ(unsendable_member_name(mixed), std::nullopt);

  ZipStreamWriter bad_song;
  bad_song.add("MQ==_MQ==\r\nX-Forged: 1.wav", "w");
  bad_song.close();
  // The reported name is the offending one, byte for byte, whether it sits inside a song archive
  // or at the backup's top level.
  for (const auto& [label, members, name] :
       std::vector<std::tuple<std::string, std::vector<std::pair<std::string, std::string>>, std::string>>{
           {"inner", {{"MQ==.zip", bad_song.take()}}, "MQ==_MQ==\r\nX-Forged: 1.wav"},
           {"outer", {{"a\"b.mp4", "v"}}, "a\"b.mp4"},
           {"line feed", {{"a\nb.mid", "v"}}, "a\nb.mid"}}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(unsendable_member_name(ZipReader(make(label + ".backup", members))), name);
  }
}

// This process's peak resident memory in KiB since the last reset; -1 when
// the system does not tell.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value follows the 6-character key as spaces, a number and a " kB" unit; stol skips the
    // spaces and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sets the peak back to the current resident memory; false when unsupported.
bool reset_peak_rss() {
  // When the file can't be opened for writing, the stream is not good and the caller skips the
  // test.
  std::ofstream out("/proc/self/clear_refs");
  out << "5" << std::flush;
  return out.good();
}

// Song archives, stored or compressed inside the backup, are read member by
// member in pieces: the memory a restore takes does not grow with a song.
TEST(SyncArchiveTest, SongArchivesAreNotHeldWhole) {
  // 8 << 20 bytes is 8 MiB per stem.
  constexpr std::uint64_t kStem = 8u << 20;  // four of them: a 32 MiB song
  TempDir dir;
  // Each stem is written as eight 1 MiB pieces of zero bytes, so building the fixture never holds
  // a whole stem either.
  const std::string piece(1 << 20, '\0');
  {
    ZipStreamWriter song(dir / "song.zip");
    for (const char* name : {"MQ==_MQ==.wav", "MQ==_Mg==.wav", "MQ==_Mw==.wav", "MQ==_NA==.wav"}) {
      song.begin_member(name, kStem);
      for (std::uint64_t done = 0; done < kStem; done += piece.size()) song.write(piece);
      song.end_member();
    }
    song.add("MQ==_MQ==.json", R"({"wavepoints":[]})");
    song.close();
    ZipWriter backup(dir / "library.backup");
    // The same song archive goes in twice, stored once and deflated once, so both ways of reading
    // a nested archive are measured.
    backup.add_bytes("bbeatdb", "db", ZipMethod::kStored);
    backup.add_file("MQ==.zip", dir / "song.zip", ZipMethod::kStored);
    backup.add_file("Mg==.zip", dir / "song.zip", ZipMethod::kDeflated);
    backup.close();
  }
  const ZipReader archive(dir / "library.backup");
  // The peak is reset after the backup is built and opened, so only memory taken by the reading
  // below counts.
  if (!reset_peak_rss() || peak_rss_kib() < 0) GTEST_SKIP() << "no peak memory figures on this system";
  const long before = peak_rss_kib();
  std::vector<std::pair<std::string, std::uint64_t>> sent;
  for_each_upload(archive, [&](const ZipReader& zip, const std::string& member) {
    std::uint64_t size = 0;
    // The callback keeps only a running byte count and returns true to go on reading.
    zip.read_to(member, [&](std::string_view chunk) {
      size += chunk.size();
      return true;
    });
    sent.emplace_back(member, size);
  });
  const long grown_kib = peak_rss_kib() - before;

  using S = std::pair<std::string, std::uint64_t>;
  const std::vector<S> song = {{"MQ==_MQ==.wav", kStem}, {"MQ==_Mg==.wav", kStem}, {"MQ==_Mw==.wav", kStem},
                               {"MQ==_NA==.wav", kStem}, {"MQ==_MQ==.json", 17}};
  // The expected order is both copies of the song's five members, in written order, and then the
  // database last, although it is the backup's first member. The 17 is the JSON text's length, and
  // "db" is 2 bytes.
  std::vector<S> want = song;
  want.insert(want.end(), song.begin(), song.end());
  want.emplace_back("bbeatdb", 2);
  EXPECT_EQ(sent, want);
  // 12 MiB is well below the 32 MiB song, so holding a nested song archive whole would fail this
  // bound.
  EXPECT_LT(grown_kib, 12 * 1024) << "peak memory grew by " << grown_kib << " KiB while a 32 MiB song was read";
}

}  // namespace
}  // namespace gv::agent
