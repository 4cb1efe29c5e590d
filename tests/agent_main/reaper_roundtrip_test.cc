// The Reaper round-trip through the loopback API against the cloud
// simulator: hostile project archives, the launcher (a stand-in xdg-open
// first on PATH), render selection and the archive the cloud receives.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent_main/api_fixture.h"
#include "agent_main/reaper/reaper_roundtrip.h"
#include "cloud_sim/cloud_reaper.h"
#include "cloud_sim/cloud_sim.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/http_client.h"

namespace gv::agent::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cloud simulator is started with this name among its extra names, and SetUp points lookups of
// it at 127.0.0.1. HTTPS requests to this name therefore reach the local simulator and match its
// certificate.
constexpr const char* kHostName = "editor.gigvane.app";

// One archive entry. When symlink is set, data is written as the entry's content and the entry is
// marked as a Unix symbolic link, so data serves as the link target.
struct Member {
  std::string name;
  std::string data;
  bool symlink = false;
};

// A ZIP archive written with libzip directly, so that it can hold what the
// agent's own writer never makes: climbing names and symbolic links.
std::string hostile_zip(const fs::path& dir, const std::vector<Member>& members) {
  // The archive file is written into dir and then read back whole. The test passes the same
  // temporary folder, so "hostile.zip" also shows up in all_files().
  const fs::path file = dir / "hostile.zip";
  int err = 0;
  zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open");
  // zip_source_buffer with freep 0 neither copies nor frees the bytes, and libzip reads them only
  // at zip_close. Each member's data is therefore kept alive in keep. The reserve stops
  // emplace_back from reallocating, which would move short strings and leave earlier sources
  // pointing at freed storage.
  std::vector<std::string> keep;
  keep.reserve(members.size());
  for (const Member& m : members) {
    const std::string& data = keep.emplace_back(m.data);
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add " + m.name);
    // The upper 16 bits of a Unix external attribute hold the file mode. S_IFLNK | 0777 turns the
    // entry into a symbolic link.
    if (m.symlink) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // libzip writes the archive only on close, so write errors for any member surface here.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  return read_file(file);
}

// Runs the agent's loopback API with the Reaper service installed. That service talks to a
// simulated cloud over HTTPS and hands projects to a recording xdg-open script placed first on
// PATH.
class ReaperTest : public ApiFixture {
 protected:
  // cloud_ is declared before reaper_, so it is built first and can be handed to reaper_ here.
  // tmp_ comes before both, so the temporary folder outlives them.
  ReaperTest() : cloud_(sim::CloudSim::Options{.extra_names = {kHostName}}), reaper_(cloud_) {}

  void SetUp() override {
    // Only the simulator's CA file is trusted, so the client accepts its certificate for
    // kHostName.
    set_client_ca_locations(CaLocations{.file = cloud_.ca_file().string(), .dir = {}});
    // Each override maps "host:port" to an address. Here kHostName on the simulator's port
    // resolves to loopback.
    set_resolve_overrides({std::string(kHostName) + ":" + std::to_string(cloud_.port()) + ":127.0.0.1"});
    base_ = "https://" + std::string(kHostName) + ":" + std::to_string(cloud_.port());
    // The stand-in launcher records what it was asked to open.
    fs::create_directories(tmp_ / "bin");
    // The script appends each argument it gets as one line to launched.txt. Its directory goes
    // first on PATH, so the agent finds it before any real xdg-open.
    launched_ = tmp_ / "launched.txt";
    write_file(tmp_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + launched_.string() + "'\n");
    fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", ((tmp_ / "bin").string() + ":" + env_or("PATH", "/usr/bin:/bin")).c_str(), 1);

    // Songs are unpacked below root_. The service launches projects through the shared launch
    // function, so PATH decides which xdg-open runs.
    ReaperConfig cfg;
    cfg.settings = test_settings();
    cfg.root = tmp_ / "home" / "gigvane" / "reaper";
    cfg.launch = [](const fs::path& f) { return launch(f); };
    root_ = cfg.root;
    install_reaper_service(*ops_, cfg);
    start(false);
  }

  // Every request carries the editor's Origin and the fixture's Host header, as a request from the
  // editor page would.
  RawResponse call(const std::string& path, const Json& body) {
    return send(post(path, json_text(body), {{"Origin", kEditor}, {"Host", host()}}));
  }
  static Json body_of(const RawResponse& r) { return parse_json(r.body); }

  // What the stand-in launcher was asked to open, once it has run.
  std::string launched() {
    // The launcher can write its file after the response has arrived, so this polls up to 250
    // times at 20 ms intervals, about 5 s. It returns an empty string if the file never appears.
    for (int i = 0; i < 250 && !fs::exists(launched_); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(launched_) ? read_file(launched_) : std::string();
  }

  // Every file below the test's temporary folder, relative to it.
  std::vector<std::string> all_files() {
    // Directories are skipped and the list is sorted, so empty folders never show up here and the
    // comparison does not depend on walk order.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), tmp_.path()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Matches text as a substring of any line held by the process logger.
  static bool logged(const std::string& text) {
    for (const std::string& line : process_logger().lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir tmp_{"gv-reaper-test"};
  sim::CloudSim cloud_;
  sim::CloudReaper reaper_;
  std::string base_;
  fs::path root_;
  fs::path launched_;
};

// Each entry tries to escape the song folder or make a link. The expected result keeps every file
// inside: ".." parts and a leading "/" are dropped, the drive prefix and backslashes become
// "drive/win.txt", and "a/./b/../c.wav" becomes "a/b/c.wav".
TEST_F(ReaperTest, OpenUnpacksHostileArchiveInsideTheSongFolderAndOpensTheTopProject) {
  // The ticket holds a space, a plus, a non-ASCII letter and a slash, so it must survive encoding
  // in the request. It is also checked to appear in no log line.
  const std::string ticket = "tk 1+ü/x";
  reaper_.issue_open_ticket(ticket, hostile_zip(tmp_.path(), {
      {"../../climb.txt", "climb"},
      {"/abs/rooted.txt", "rooted"},
      {"C:\\drive\\win.txt", "drive"},
      {"a/./b/../c.wav", "c"},
      {"link", "/etc/passwd", true},
      {"sub/deeper/Nested.rpp", "nested"},
      {"dir/", ""},
      {"Top.RPP", "top"},
  }));
  // A base with trailing slashes is still accepted as the trusted server.
  const RawResponse r = call("/reaper/open", {{"base", base_ + "//"}, {"ticket", ticket}, {"name", "AC/DC: Live!"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The folder name drops the characters that cannot stand in a file name: "AC/DC: Live!" becomes
  // "ACDC Live".
  const fs::path folder = root_ / "ACDC Live";
  EXPECT_EQ(body_of(r), (Json{{"ok", true}, {"folder", folder.string()}}));
  // The top-level Top.RPP wins over sub/deeper/Nested.rpp, and the launcher got exactly one
  // argument, the full path.
  EXPECT_EQ(launched(), (folder / "Top.RPP").string() + "\n");

  // Everything landed inside the song folder; the link was not made and the
  // downloaded archive is gone.
  const std::string song = "home/gigvane/reaper/ACDC Live/";
  // The link entry is missing and no _project.zip is left in the song folder. hostile.zip here is
  // the test's own copy in the temporary folder.
  EXPECT_EQ(all_files(), (std::vector<std::string>{
                             "bin/xdg-open", "home/gigvane/reaper/ACDC Live/Top.RPP", song + "a/b/c.wav",
                             song + "abs/rooted.txt", song + "climb.txt", song + "drive/win.txt",
                             song + "sub/deeper/Nested.rpp", "hostile.zip", "launched.txt"}));
  // The "dir/" entry becomes an empty folder, which all_files() leaves out.
  EXPECT_TRUE(fs::is_directory(folder / "dir"));
  EXPECT_EQ(read_file(folder / "climb.txt"), "climb");
  EXPECT_TRUE(logged("Opened “AC/DC: Live!” in Reaper 🎚"));
  for (const std::string& line : process_logger().lines()) EXPECT_EQ(line.find("tk 1"), std::string::npos) << line;
}

TEST_F(ReaperTest, OpenFindsANestedProjectAndSaysWhenThereIsNone) {
  // With no project at the top level, the project two folders down is found and opened.
  reaper_.issue_open_ticket("t1", hostile_zip(tmp_.path(), {{"notes.txt", "n"}, {"x/y/Song.rpp", "p"}}));
  const RawResponse nested = call("/reaper/open", {{"base", base_}, {"ticket", "t1"}, {"name", "Nested"}});
  EXPECT_EQ(body_of(nested)["ok"], true) << nested.body;
  EXPECT_EQ(launched(), (root_ / "Nested" / "x" / "y" / "Song.rpp").string() + "\n");

  // "Song.rpp.bak" does not end in .rpp, so this archive holds no project.
  reaper_.issue_open_ticket("t2", hostile_zip(tmp_.path(), {{"readme.txt", "n"}, {"Song.rpp.bak", "p"}}));
  // Without a name the song folder is called "song". Lacking a project is answered with status 200
  // and an error body, not a server failure.
  const RawResponse none = call("/reaper/open", {{"base", base_}, {"ticket", "t2"}});
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(body_of(none), (Json{{"error", "no .rpp found in project"}}));
  EXPECT_TRUE(fs::exists(root_ / "song" / "readme.txt"));
  EXPECT_TRUE(logged("Couldn't open “song” — no Reaper project found"));
}

// A project that cannot be opened is a failure the editor and the tray are
// told about, never "Opened".
TEST_F(ReaperTest, OpenFailsWhenTheProjectCannotBeLaunched) {
  // Each case narrows PATH to one folder for the duration of the call and then restores it. Later
  // requests and the fixture's launcher are not affected.
  const std::string path_before = env_or("PATH", "");
  fs::create_directories(tmp_ / "nobin");
  fs::create_directories(tmp_ / "failbin");
  write_file(tmp_ / "failbin" / "xdg-open", "#!/bin/sh\nexit 3\n");
  fs::permissions(tmp_ / "failbin" / "xdg-open", fs::perms::owner_all);
  struct Case {
    const char* what;
    fs::path path;  // the only folder on PATH
    std::string why;
  };
  // The empty folder has no xdg-open at all. The failbin script exits with status 3, which appears
  // in the message.
  const std::vector<Case> cases = {
      {"no launcher on PATH", tmp_ / "nobin", "xdg-open was not found"},
      {"no program for the project", tmp_ / "failbin", "xdg-open found no program to open it (exit status 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv("PATH", c.path.c_str(), 1);
    reaper_.issue_open_ticket("t", hostile_zip(tmp_.path(), {{"Gig.rpp", "p"}}));
    const RawResponse r = call("/reaper/open", {{"base", base_}, {"ticket", "t"}, {"name", "Gig"}});
    ::setenv("PATH", path_before.c_str(), 1);
    const std::string text = "Couldn't open “Gig” in Reaper: " + c.why + ".";
    // A failed launch answers 500, while the project stays unpacked on disk.
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(body_of(r), (Json{{"error", text}}));
    EXPECT_TRUE(logged(text));
    EXPECT_TRUE(fs::exists(root_ / "Gig" / "Gig.rpp"));
  }
  EXPECT_FALSE(logged("Opened “Gig” in Reaper"));
  // The recording script was never on PATH during these calls, so nothing was recorded.
  EXPECT_FALSE(fs::exists(launched_));
}

// The download lies in the song folder as "_project.zip" while it is read:
// members on that name or below it would overwrite it (or find a file where
// a folder must go) and fail a sound project.
TEST_F(ReaperTest, OpenLeavesOutMembersLandingOnTheDownloadItself) {
  // "_project.zip/inner.rpp" would need a folder where the download file lies, and
  // "./_project.zip" resolves to the download's own name. Both are left out, Song.rpp is still
  // opened, and the download is removed afterwards.
  reaper_.issue_open_ticket("t1", hostile_zip(tmp_.path(), {{"_project.zip/inner.rpp", "inner"},
                                                            {"./_project.zip", "own name"},
                                                            {"Song.rpp", "song"}}));
  const RawResponse r = call("/reaper/open", {{"base", base_}, {"ticket", "t1"}, {"name", "Own"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["ok"], true) << r.body;
  EXPECT_EQ(launched(), (root_ / "Own" / "Song.rpp").string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "Own" / "_project.zip"));
  EXPECT_EQ(read_file(root_ / "Own" / "Song.rpp"), "song");
}

TEST_F(ReaperTest, RefusalsComeBeforeAnythingIsWrittenOrSent) {
  struct Case {
    const char* path;
    Json body;
    Json answer;
  };
  // Each case must be refused with status 200 and an error body.
  const Json missing = {{"error", "missing base/ticket"}};
  const Json untrusted = {{"error", "untrusted server"}};
  const Json missing_import = {{"error", "missing base/ticket/pid"}};
  // A base of "/" counts as missing, as does a null pid. An untrusted base or upload_base is
  // refused, and an import for a song with no folder is refused before any upload.
  const std::vector<Case> cases = {
      {"/reaper/open", Json::object(), missing},
      {"/reaper/open", {{"base", base_}}, missing},
      {"/reaper/open", {{"ticket", "t"}, {"base", "/"}}, missing},
      {"/reaper/open", {{"base", "https://evil.example"}, {"ticket", "t"}}, untrusted},
      {"/reaper/import", {{"base", base_}, {"ticket", "t"}}, missing_import},
      {"/reaper/import", {{"base", base_}, {"ticket", "t"}, {"pid", nullptr}}, missing_import},
      {"/reaper/import", {{"ticket", "t"}, {"pid", 1}}, missing_import},
      {"/reaper/import", {{"base", base_}, {"upload_base", "https://evil.example/"}, {"ticket", "t"}, {"pid", 1}},
       untrusted},
      {"/reaper/import", {{"base", base_}, {"ticket", "t"}, {"pid", 1}, {"name", "Never Opened"}},
       {{"error", "No Reaper project for “Never Opened” — open it from gigvane first."}}},
  };
  for (const Case& c : cases) {
    const RawResponse r = call(c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.body.dump();
    EXPECT_EQ(body_of(r), c.answer) << c.body.dump();
  }
  // No refusal sent anything to the cloud or created the Reaper root.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ReaperTest, FailedDownloadsAnswer500AndADamagedArchiveStays) {
  // A spent ticket: the cloud's 403 reaches the editor as a failure.
  const RawResponse refused = call("/reaper/open", {{"base", base_}, {"ticket", "secret-tk"}, {"name", "S"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(body_of(refused)["error"].get<std::string>().find("403"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("secret-tk"), std::string::npos) << refused.body;

  // After the download is cut short, no _project.zip may be left in the song folder.
  reaper_.issue_open_ticket("cut", std::string(4000, 'z'));
  cloud_.cut_next(1000);
  const RawResponse cut = call("/reaper/open", {{"base", base_}, {"ticket", "cut"}, {"name", "S"}});
  EXPECT_EQ(cut.status, 500);
  EXPECT_FALSE(fs::exists(root_ / "S" / "_project.zip"));

  // A complete download that is not a ZIP archive is kept as _project.zip, and nothing is
  // launched.
  reaper_.issue_open_ticket("junk", "this is no zip archive");
  const RawResponse junk = call("/reaper/open", {{"base", base_}, {"ticket", "junk"}, {"name", "S"}});
  EXPECT_EQ(junk.status, 500);
  EXPECT_NE(body_of(junk)["error"].get<std::string>().find("not a zip archive"), std::string::npos) << junk.body;
  EXPECT_EQ(read_file(root_ / "S" / "_project.zip"), "this is no zip archive");
  EXPECT_FALSE(fs::exists(launched_));
}

TEST_F(ReaperTest, ImportSendsTheNewestRenderOfEachTrackUnderBareNames) {
  const fs::path song = root_ / "Harbour Lights";
  // Writes a render below the song folder and sets its modification time age_s seconds in the
  // past, so the newest render per track can be chosen.
  const auto render = [&](const std::string& rel, const std::string& data, int age_s) {
    const fs::path p = song / rel;
    fs::create_directories(p.parent_path());
    write_file(p, data);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  // Excluded here: files with "(reference)", names without a tag, "[12]" without "#", non-audio
  // files, "[#]" without digits and the unclosed "[#5x". Bass [#12] at 300 s loses to the 10 s
  // "Bass [#12] v2.wav".
  render("Bass [#12].wav", "old bass", 300);
  render("Bass [#12] (reference).wav", "reference", 1);
  render("Bass.wav", "untagged", 1);
  render("Bass [12].wav", "no hash", 1);
  render("Project.rpp", "project", 1);
  render("s/Bass [#12] v2.wav", "new bass", 10);
  render("s/Keys [#07].flac", "keys 07", 50);
  render("s/t/Mix [#3].AIF", "mix", 50);
  render("s/t/Keys [#7].wav", "keys 7", 50);
  render("s/t/Notes [#4].txt", "not audio", 1);
  render("s/t/Pad [#].wav", "no digits", 1);
  render("s/t/Pad [#5x].wav", "not closed", 1);
  // The first well-formed tag counts, so "[#] [#9]" gives track 9 and "[#[#21]" gives track 21.
  // "[#07]" and "[#7]" stay separate tracks, and the upper-case ".AIF" is accepted.
  render("s/t/Lead [#] [#9].wav", "lead 9", 50);
  render("s/t/Horn [#[#21].wav", "horn 21", 50);
  // The "&" in the ticket checks that the ticket is encoded in the upload request.
  reaper_.issue_import_ticket("imp&1");

  const RawResponse r = call("/reaper/import",
                             {{"base", base_}, {"ticket", "imp&1"}, {"pid", 0}, {"name", "Harbour Lights"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = body_of(r);
  EXPECT_EQ(answer["ok"], true);
  const auto imports = reaper_.imports();
  ASSERT_EQ(imports.size(), 1u);
  const sim::ReaperImport& got = imports[0];
  // A numeric pid of 0 reaches the cloud as the text "0".
  EXPECT_EQ(got.pid, "0");
  EXPECT_EQ(got.content_type, "application/zip");
  std::vector<std::string> names;
  std::map<std::string, std::string> bytes;
  for (const auto& [name, data] : got.members) {
    names.push_back(name);
    bytes[name] = data;
  }
  // Track 12 was first met at the top, so it leads; the others come from
  // the subfolders in walk order (07 before the s/t files, whose own order
  // is the file system's). A tag is "[#", digits and "]": the first such
  // tag in a name counts, wherever it stands.
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], "Bass [#12] v2.wav");
  EXPECT_EQ(names[1], "Keys [#07].flac");
  EXPECT_EQ(std::set<std::string>(names.begin() + 2, names.end()),
            (std::set<std::string>{"Mix [#3].AIF", "Keys [#7].wav", "Lead [#] [#9].wav", "Horn [#[#21].wav"}));
  EXPECT_EQ(bytes["Bass [#12] v2.wav"], "new bass");
  EXPECT_EQ(bytes["Mix [#3].AIF"], "mix");
  // Each member of the uploaded archive is compressed.
  for (bool deflated : got.deflated) EXPECT_TRUE(deflated);
  // The answer lists the uploaded names in archive order.
  EXPECT_EQ(answer["imported"], Json(names));
  EXPECT_TRUE(logged("Uploading 6 rendered stem(s) from “Harbour Lights”…"));
  EXPECT_TRUE(logged("Re-imported into “Harbour Lights” 🎚"));
}

TEST_F(ReaperTest, ImportPassesARefusalOnAndSaysWhenNothingWasRendered) {
  // Only a reference render exists, so the import stops before any upload with the hint to render
  // stems.
  fs::create_directories(root_ / "Quiet");
  write_file(root_ / "Quiet" / "Quiet.rpp", "p");
  write_file(root_ / "Quiet" / "Click [#1] (Reference).wav", "ref");
  const RawResponse none = call("/reaper/import", {{"base", base_}, {"ticket", "x"}, {"pid", "p-9"}, {"name", "Quiet"}});
  EXPECT_EQ(body_of(none),
            (Json{{"error",
                   "No rendered stems found — in Reaper, render “Stems (selected tracks)” first, then Re-import."}}));

  // Adds a real render for track 1, and the cloud is set to refuse the import with a message.
  write_file(root_ / "Quiet" / "Click [#1].wav", "click");
  reaper_.issue_import_ticket("x");
  reaper_.refuse_imports("song is locked");
  // The upload goes to upload_base when given; here the cloud is the same.
  const RawResponse refused = call("/reaper/import", {{"base", "https://evil.example"},
                                                      {"upload_base", base_ + "/"},
                                                      {"ticket", "x"},
                                                      {"pid", "p-9"},
                                                      {"name", "Quiet"}});
  // The untrusted base is not refused because upload_base is given and trusted. The upload reaches
  // the cloud once, and the cloud's refusal text is passed to the editor with status 200.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(body_of(refused), (Json{{"error", "song is locked"}}));
  ASSERT_EQ(reaper_.imports().size(), 1u);
  EXPECT_EQ(reaper_.imports()[0].pid, "p-9");
  EXPECT_TRUE(logged("Re-import failed: song is locked"));
}

}  // namespace
}  // namespace gv::agent::test
