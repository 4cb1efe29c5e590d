#include "platform/zip_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/files.h"
#include "platform/zip_stream_writer.h"
#include "support/files.h"

namespace gv {
namespace {

namespace fs = std::filesystem;
using test::random_bytes;

// Compression method of each member, read with libzip directly.
std::map<std::string, zip_uint16_t> methods(const fs::path& zip) {
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::map<std::string, zip_uint16_t> out;
  for (zip_int64_t i = 0; za != nullptr && i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    out[st.name] = st.comp_method;
  }
  if (za != nullptr) zip_discard(za);
  return out;
}

// Writes an archive with the given member names using libzip directly, so the
// names are stored exactly as given; `symlink` members get a Unix link mode.
void write_raw_zip(const fs::path& zip, const std::vector<std::pair<std::string, bool>>& members) {
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  static const char kData[] = "payload";
  for (const auto& [name, symlink] : members) {
    zip_source_t* src = zip_source_buffer(za, kData, sizeof kData - 1, 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << name;
    if (symlink) {
      ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
                0);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

TEST(ZipArchiveTest, RoundTripKeepsOrderMethodsAndBytes) {
  TempDir dir;
  const std::string big = random_bytes(3 * 1024 * 1024 + 5, 1);
  const std::string text(200000, 'x');
  write_file(dir / "stem.wav", big);
  const fs::path zip = dir / "out.zip";
  {
    ZipWriter w(zip);
    w.add_bytes("manifest.json", R"({"version":"0.8.0"})", ZipMethod::kStored);
    w.add_directory("songs");
    w.add_file("songs/stem.wav", dir / "stem.wav", ZipMethod::kStored);
    w.add_bytes("songs/notes.txt", text, ZipMethod::kDeflated);
    w.close();
  }
  ZipReader r(zip);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"manifest.json", "songs/", "songs/stem.wav", "songs/notes.txt"}));
  EXPECT_TRUE(r.contains("songs/stem.wav"));
  EXPECT_FALSE(r.contains("stem.wav"));
  EXPECT_EQ(r.size("songs/stem.wav"), big.size());
  EXPECT_EQ(r.read("manifest.json"), R"({"version":"0.8.0"})");
  EXPECT_EQ(r.read("songs/notes.txt"), text);

  std::string streamed;
  size_t chunks = 0;
  r.read_to("songs/stem.wav", [&](std::string_view c) {
    streamed.append(c);
    ++chunks;
    return true;
  });
  EXPECT_EQ(streamed, big);
  EXPECT_GT(chunks, 1u);
  size_t early = 0;
  r.read_to("songs/stem.wav", [&](std::string_view c) {
    early += c.size();
    return false;
  });
  EXPECT_LT(early, big.size());

  r.extract_member("songs/stem.wav", dir / "x" / "y.wav");
  EXPECT_EQ(read_file(dir / "x" / "y.wav"), big);

  const auto m = methods(zip);
  EXPECT_EQ(m.at("manifest.json"), ZIP_CM_STORE);
  EXPECT_EQ(m.at("songs/stem.wav"), ZIP_CM_STORE);
  EXPECT_EQ(m.at("songs/notes.txt"), ZIP_CM_DEFLATE);
  EXPECT_LT(fs::file_size(zip), big.size() + text.size() / 10);  // the text was compressed

  // Small archives need no ZIP64 end-of-central-directory record.
  EXPECT_EQ(read_file(zip).find(std::string("PK\x06\x06", 4)), std::string::npos);
}

// A ZIP archive inside another, as library backups hold song archives: read in
// place when stored, whole when deflated, refused when it is no archive. The
// inner archives come from the streaming writer, the second one reusing the
// first one's buffer.
TEST(ZipArchiveTest, NestedArchivesOpenFromTheirMember) {
  TempDir dir;
  const std::string wav = random_bytes(300000, 2);
  std::string inner;
  {
    ZipStreamWriter w;
    w.add("a.wav", random_bytes(200000, 3));
    w.close();
    inner = w.take();
  }
  {
    ZipStreamWriter w(ZipStreamWriter::Memory{std::move(inner)});
    w.begin_member("s_t.wav", wav.size());
    w.write(std::string_view(wav).substr(0, 1000));
    w.write(std::string_view(wav).substr(1000));
    w.end_member();
    w.add("s_t.json", R"({"wavepoints":[]})");
    w.close();
    inner = w.take();
  }
  const fs::path zip = dir / "outer.zip";
  {
    ZipWriter w(zip);
    w.add_bytes("first.bin", "x", ZipMethod::kStored);
    w.add_bytes("song.zip", inner, ZipMethod::kStored);
    w.add_bytes("packed.zip", inner, ZipMethod::kDeflated);
    w.add_bytes("bad.zip", "not an archive at all", ZipMethod::kStored);
    w.close();
  }
  const ZipReader from_file(zip);
  const ZipReader from_memory(read_file(zip), "outer.zip");
  for (const ZipReader* outer : {&from_file, &from_memory}) {
    for (const char* member : {"song.zip", "packed.zip"}) {
      const ZipReader song(*outer, member);
      EXPECT_EQ(song.path(), fs::path(member));
      EXPECT_EQ(song.names(), (std::vector<std::string>{"s_t.wav", "s_t.json"})) << member;
      EXPECT_EQ(song.read("s_t.wav"), wav) << member;
      EXPECT_EQ(song.read("s_t.json"), R"({"wavepoints":[]})") << member;
    }
    try {
      const ZipReader bad(*outer, "bad.zip");
      ADD_FAILURE() << "a member that is no archive opened";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "not a zip archive: bad.zip");
    }
    EXPECT_THROW(ZipReader(*outer, "missing.zip"), std::runtime_error);
  }
}

// Archives written into a member of another as they are built, as a pull
// writes song archives into its backup, two levels deep, beside members
// written whole and in pieces: every member reads back with its checksum and
// length checked, the nested ones whole (their checksums are combined from
// their members' own) and in place.
TEST(ZipArchiveTest, StreamedArchivesNestInsideTheirMember) {
  TempDir dir;
  const std::string wav = random_bytes(2'500'000, 4);  // beyond the file buffer
  const std::string media = random_bytes(70000, 5);
  const auto write_song = [&](ZipStreamWriter& song) {
    song.begin_member("s_t.wav", wav.size());
    // A piece larger than the file's writes, then small ones gathered.
    song.write(std::string_view(wav).substr(0, 1'000'000));
    for (size_t at = 1'000'000; at < wav.size(); at += 100'000) song.write(std::string_view(wav).substr(at, 100'000));
    song.end_member();
    song.add("s_t.json", R"({"wavepoints":[]})");
  };
  const fs::path zip = dir / "backup.zip";
  {
    ZipStreamWriter w(zip);
    w.add("bbeatdb", "db");
    {
      ZipStreamWriter song(w, "song.zip");
      write_song(song);
      song.close();
    }
    {
      ZipStreamWriter box(w, "box.zip");
      box.add("note.txt", "n");
      {
        ZipStreamWriter song(box, "inner.zip");
        write_song(song);
        song.close();
      }
      box.close();
    }
    w.add("m.mp4", media);
    w.close();
  }
  const ZipReader r(zip);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"bbeatdb", "song.zip", "box.zip", "m.mp4"}));
  EXPECT_EQ(r.read("bbeatdb"), "db");
  EXPECT_EQ(r.read("m.mp4"), media);
  for (const char* member : {"song.zip", "box.zip"}) {
    const std::string whole = r.read(member);  // checksum and length checked
    EXPECT_EQ(whole.size(), r.size(member)) << member;
  }
  const ZipReader song(r, "song.zip");
  const ZipReader box(r, "box.zip");
  const ZipReader inner(box, "inner.zip");
  EXPECT_EQ(box.read("note.txt"), "n");
  for (const ZipReader* s : {&song, &inner}) {
    EXPECT_EQ(s->names(), (std::vector<std::string>{"s_t.wav", "s_t.json"}));
    EXPECT_EQ(s->read("s_t.wav"), wav);
    EXPECT_EQ(s->read("s_t.json"), R"({"wavepoints":[]})");
  }

  // The outer archive takes nothing else while a nested one is open, and a
  // member must come to the size it announced.
  ZipStreamWriter w;
  {
    ZipStreamWriter open_song(w, "song.zip");
    EXPECT_THROW(w.add("x", "y"), std::logic_error);
    EXPECT_THROW(w.close(), std::logic_error);
    open_song.begin_member("a", 2);
    EXPECT_THROW(open_song.write("abc"), std::runtime_error);
    open_song.write("a");
    EXPECT_THROW(open_song.end_member(), std::runtime_error);
  }
}

// More members than the classic end record counts: the ZIP64 end records
// carry the count, and every member is still found.
TEST(ZipArchiveTest, StreamedArchiveWithManyMembersUsesZip64EndRecords) {
  ZipStreamWriter w;
  constexpr int kMembers = 70000;
  for (int i = 0; i < kMembers; ++i) w.add(std::to_string(i), std::to_string(i % 10));
  w.close();
  const std::string bytes = w.take();
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  const ZipReader r(bytes, "many.zip");
  ASSERT_EQ(r.names().size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(r.read("69999"), "9");
  EXPECT_EQ(r.read("0"), "0");
}

TEST(ZipArchiveTest, WriterReplacesAnExistingArchiveOnlyOnClose) {
  TempDir dir;
  const fs::path zip = dir / "a.zip";
  {
    ZipWriter w(zip);
    w.add_bytes("one", "1");
    w.close();
  }
  {
    ZipWriter w(zip);
    w.add_bytes("two", "2");
    // destroyed without close(): discarded
  }
  EXPECT_EQ(zip_member_names(zip), std::vector<std::string>{"one"});
  {
    ZipWriter w(zip);
    w.add_bytes("two", "2");
    w.close();
  }
  EXPECT_EQ(zip_member_names(zip), std::vector<std::string>{"two"});
}

TEST(ZipArchiveTest, ErrorsNameTheArchiveAndMember) {
  TempDir dir;
  write_file(dir / "junk.bin", "this is not a zip archive at all, just text");
  write_file(dir / "empty.zip", "");
  {
    ZipWriter w(dir / "ok.zip");
    w.add_bytes("a", "1");
    w.close();
  }
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string message;  // the whole message, or its beginning when it ends with "("
  };
  const Case cases[] = {
      {"text file", [&] { ZipReader r(dir / "junk.bin"); }, "not a zip archive: " + (dir / "junk.bin").string()},
      {"empty file", [&] { ZipReader r(dir / "empty.zip"); }, "not a zip archive: " + (dir / "empty.zip").string()},
      {"missing file", [&] { ZipReader r(dir / "missing.zip"); },
       "cannot open zip archive: " + (dir / "missing.zip").string() + " ("},
      {"missing member", [&] { (void)ZipReader(dir / "ok.zip").read("b"); },
       "no member b in zip archive: " + (dir / "ok.zip").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.act();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      if (c.message.back() == '(') {
        EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
      } else {
        EXPECT_EQ(msg, c.message);
      }
    }
  }
}

// A member whose bytes do not match the directory's checksum fails on every
// way of reading it, stored or compressed, once all its bytes were read.
TEST(ZipArchiveTest, AMemberWhoseChecksumDiffersIsDamaged) {
  TempDir dir;
  const std::string body(200000, 'a');
  for (const auto method : {ZipMethod::kStored, ZipMethod::kDeflated}) {
    SCOPED_TRACE(method == ZipMethod::kStored ? "stored" : "deflated");
    const fs::path zip = dir / "member.zip";
    {
      ZipWriter w(zip);
      w.add_bytes("a.txt", body, method);
      w.close();
    }
    std::string bytes = read_file(zip);
    // The checksum, in the local header and in the directory entry.
    for (const auto& [signature, offset] : {std::pair{std::string("PK\x03\x04", 4), 14}, {std::string("PK\x01\x02", 4), 16}}) {
      const size_t at = bytes.find(signature);
      ASSERT_NE(at, std::string::npos);
      bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ 0x01);
    }
    write_file(zip, bytes);
    const ZipReader r(zip);
    const std::string message = "cannot read member a.txt of zip archive " + zip.string() + ": CRC error";
    std::uint64_t streamed = 0;
    const std::function<void()> reads[] = {
        [&] { (void)r.read("a.txt"); },
        [&] {
          r.read_to("a.txt", [&](std::string_view chunk) {
            streamed += chunk.size();
            return true;
          });
        },
        [&] { r.extract_member("a.txt", dir / "out.txt"); },
    };
    for (const auto& read : reads) {
      try {
        read();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
    EXPECT_EQ(streamed, body.size());
  }
}

// Sets the uncompressed size of every member, in its local header and its
// directory entry, leaving data and checksum as they are.
std::string with_size(std::string zip, std::uint32_t size) {
  const auto patch = [&](const std::string& signature, size_t offset) {
    for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      for (size_t k = 0; k < 4; ++k) zip[at + offset + k] = static_cast<char>((size >> (8 * k)) & 0xff);
    }
  };
  patch(std::string("PK\x03\x04", 4), 22);
  patch(std::string("PK\x01\x02", 4), 24);
  return zip;
}

// A stored member whose bytes (checksum intact) do not add up to the size in
// the directory is damaged: read whole, streamed or extracted, it fails
// instead of coming out shorter than announced. (libzip itself notices this
// only when the member has stored bytes at all; an empty one passed.)
// A stored member whose checksum differs from its directory entry's is
// refused wherever its archive is read from: a file, memory, a song archive
// read in place from its stored member (whose own checksum is right) or
// inflated from a deflated one; every byte still reaches the sink first.
TEST(ZipArchiveTest, AStoredMemberWhoseChecksumDiffersIsRefusedInEveryArchive) {
  TempDir dir;
  const std::string body = random_bytes(1'500'000, 6);
  std::string inner;
  {
    ZipStreamWriter w;
    w.add("ok.txt", "fine");
    w.add("a.wav", body);
    w.close();
    inner = w.take();
  }
  // The checksum in the second directory entry, a.wav's.
  const size_t entry = inner.find(std::string("PK\x01\x02", 4), inner.find(std::string("PK\x01\x02", 4)) + 4);
  ASSERT_NE(entry, std::string::npos);
  inner[entry + 16] = static_cast<char>(inner[entry + 16] ^ 0x01);
  write_file(dir / "inner.zip", inner);
  {
    ZipWriter w(dir / "outer.zip");
    w.add_bytes("song.zip", inner, ZipMethod::kStored);
    w.add_bytes("packed.zip", inner, ZipMethod::kDeflated);
    w.close();
  }
  const ZipReader from_file(dir / "inner.zip");
  const ZipReader from_memory(inner, "memory.zip");
  const ZipReader outer(dir / "outer.zip");
  const ZipReader outer_memory(read_file(dir / "outer.zip"), "outer.zip");
  const ZipReader in_place(outer, "song.zip");
  const ZipReader in_place_memory(outer_memory, "song.zip");
  const ZipReader inflated(outer, "packed.zip");
  for (const ZipReader* r : {&from_file, &from_memory, &in_place, &in_place_memory, &inflated}) {
    SCOPED_TRACE(r->path().string());
    EXPECT_EQ(r->read("ok.txt"), "fine");
    const std::string message = "cannot read member a.wav of zip archive " + r->path().string() + ": CRC error";
    std::uint64_t streamed = 0;
    try {
      r->read_to("a.wav", [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(streamed, body.size());
    EXPECT_THROW((void)r->read("a.wav"), std::runtime_error);
  }
}

TEST(ZipArchiveTest, AMemberShorterThanItsDirectorySaysIsDamaged) {
  TempDir dir;
  {
    ZipWriter w(dir / "ok.zip");
    w.add_bytes("a.txt", "", ZipMethod::kStored);
    w.close();
  }
  const std::string sound = read_file(dir / "ok.zip");
  EXPECT_EQ(ZipReader(with_size(sound, 0), "same").read("a.txt"), "");
  for (const std::uint32_t size : {1u, 16u}) {
    SCOPED_TRACE(size);
    const fs::path zip = dir / "lying.zip";
    write_file(zip, with_size(sound, size));
    const ZipReader r(zip);
    ASSERT_EQ(r.size("a.txt"), size);
    const std::string message = "cannot read member a.txt of zip archive " + zip.string() +
                                ": its length differs from the size in the archive's directory";
    const std::function<void()> reads[] = {
        [&] { (void)r.read("a.txt"); },
        [&] { r.read_to("a.txt", [](std::string_view) { return true; }); },
        [&] { r.extract_all(dir / "out"); },
    };
    for (const auto& read : reads) {
      try {
        read();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), message);
      }
    }
  }
}

TEST(ZipArchiveTest, ExtractAllKeepsEverythingInsideTheFolder) {
  TempDir dir;
  const fs::path zip = dir / "good.zip";
  {
    ZipWriter w(zip);
    w.add_directory("empty");
    w.add_bytes("a/b/c.txt", "deep");
    w.add_bytes("top.txt", "top");
    w.add_bytes("dots..are..fine", "ok");
    w.close();
  }
  ZipReader(zip).extract_all(dir / "out");
  EXPECT_TRUE(fs::is_directory(dir / "out" / "empty"));
  EXPECT_EQ(read_file(dir / "out" / "a" / "b" / "c.txt"), "deep");
  EXPECT_EQ(read_file(dir / "out" / "top.txt"), "top");
  EXPECT_EQ(read_file(dir / "out" / "dots..are..fine"), "ok");
}

TEST(ZipArchiveTest, ExtractAllRefusesHostileArchivesBeforeWritingAnything) {
  const std::vector<std::pair<std::string, bool>> hostile = {
      {"../evil", false},  {"a/../../evil", false}, {"/tmp/evil", false}, {"..\\evil", false},
      {"C:evil", false},   {"a/..", false},         {"link", true},
  };
  for (const auto& bad : hostile) {
    SCOPED_TRACE(bad.first);
    TempDir dir;
    const fs::path zip = dir / "hostile.zip";
    write_raw_zip(zip, {{"ok.txt", false}, bad});
    ASSERT_EQ(ZipReader(zip).names().back(), bad.first);
    try {
      ZipReader(zip).extract_all(dir / "out");
      ADD_FAILURE() << "extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "unsafe member name in zip archive: " + bad.first);
    }
    EXPECT_FALSE(fs::exists(dir / "out" / "ok.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

TEST(ZipArchiveTest, ExtractAllDoesNotFollowALinkAlreadyInTheFolder) {
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "link");
  const fs::path zip = dir / "z.zip";
  write_raw_zip(zip, {{"link/x", false}});
  EXPECT_THROW(ZipReader(zip).extract_all(dir / "out"), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x"));
}

}  // namespace
}  // namespace gv
