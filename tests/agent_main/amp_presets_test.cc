// The presets file, the amp panel page's candidates, and both behind the
// loopback API's routes.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/amp/amp_presets.h"
#include "agent_main/api_fixture.h"
#include "platform/files.h"

namespace gv::agent {
namespace {

namespace fs = std::filesystem;
using test::get;
using test::post;
using test::RawResponse;

// Checks the file's place under a "gigvane" folder in the home path, that loading with neither
// file nor folder gives an empty list, and that save returns the list it stored.
TEST(AmpPresets, FileTextAndRoundTrip) {
  TempDir home("gv-presets");
  AmpPresets p(amp_presets_file(home.path()));
  EXPECT_EQ(p.file(), home.path() / "gigvane" / "amp_presets.json");
  EXPECT_EQ(p.load(), Json::array());  // missing file, missing folder

  const Json items = parse_json(R"([{"name": "Café Crunch", "cfg": {"drive": 2.5, "gain": 1}, "chain": []}])");
  EXPECT_EQ(p.save(items), items);
  EXPECT_EQ(read_file(p.file()),
            "[\n  {\n    \"name\": \"Caf\\u00e9 Crunch\",\n    \"cfg\": {\n      \"drive\": 2.5,\n      \"gain\": 1\n"
            "    },\n    \"chain\": []\n  }\n]");
  EXPECT_EQ(p.load(), items);
  EXPECT_EQ(p.save(Json::array()), Json::array());
  // An empty list is stored as "[]" with no line breaks.
  EXPECT_EQ(read_file(p.file()), "[]");
}

TEST(AmpPresets, BadInputLosesNothing) {
  TempDir home("gv-presets");
  AmpPresets p(amp_presets_file(home.path()));
  const Json kept = parse_json(R"([{"name": "Kept"}])");
  p.save(kept);
  const std::string before = read_file(p.file());
  // Each body is valid JSON but not an array; save must throw with this exact message and leave
  // the file byte for byte as before.
  for (const char* body : {R"({"name": "x"})", "5", "null", R"("text")"}) {
    SCOPED_TRACE(body);
    try {
      p.save(parse_json(body));
      ADD_FAILURE() << "saved a value that is not a list";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Presets must be a list — nothing was saved.");
    }
    EXPECT_EQ(read_file(p.file()), before);
  }
  // A file broken on disk, or holding something else, reads as empty; the
  // next save replaces it.
  for (const char* on_disk : {"[{\"name\": \"cut off", "", "{\"a\": 1}", "\xff\xfe"}) {
    // Covers a cut-off array, an empty file, an object and bytes that are not UTF-8 text; load
    // yields an empty list for each instead of throwing.
    write_file(p.file(), on_disk);
    EXPECT_EQ(p.load(), Json::array());
  }
  p.save(kept);
  EXPECT_EQ(p.load(), kept);
}

// Saves from several threads never interleave, and a reader never finds a
// half-written file.
TEST(AmpPresets, ConcurrentSavesStayWhole) {
  TempDir home("gv-presets");
  AmpPresets p(amp_presets_file(home.path()));
  std::vector<Json> lists;
  for (int t = 0; t < 4; ++t) {
    Json list = Json::array();
    // Names are unique per thread and per entry, so any mix of two lists matches none of the four.
    for (int i = 0; i < 300; ++i) list.push_back({{"name", "t" + std::to_string(t) + "-" + std::to_string(i)}});
    lists.push_back(list);
  }
  // Saving before the reader starts means its first read finds a whole file rather than none.
  p.save(lists[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // An exception escaping this thread terminates the process, so a torn file fails the whole
      // run.
      const Json seen = parse_json(read_file(p.file()));  // throws on a torn file
      // A file that parses yet matches no list also counts as torn.
      if (std::find(lists.begin(), lists.end(), seen) == lists.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) p.save(lists[static_cast<size_t>(t)]);
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NE(std::find(lists.begin(), lists.end(), p.load()), lists.end());
  // No temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.file().parent_path()), fs::directory_iterator()), 1);
}

// Order checked: a named file first, then tarn-well/web/amp.html under the code folder's parent,
// then under home; nullopt when none exists.
TEST(AmpPanelPage, CandidatesInOrder) {
  TempDir t("gv-amp-html");
  const fs::path code = t / "payload" / "run";
  const fs::path home = t / "home";
  fs::create_directories(code);
  EXPECT_EQ(amp_html("", code, home), std::nullopt);

  fs::create_directories(home / "tarn-well" / "web");
  write_file(home / "tarn-well" / "web" / "amp.html", "home copy");
  EXPECT_EQ(amp_html("", code, home), "home copy");
  fs::create_directories(t / "payload" / "tarn-well" / "web");
  write_file(t / "payload" / "tarn-well" / "web" / "amp.html", "beside the code");
  EXPECT_EQ(amp_html("", code, home), "beside the code");
  write_file(t / "panel.html", "<!doctype html>ünïcode");
  // The named file's bytes come back unchanged, non-ASCII included.
  EXPECT_EQ(amp_html((t / "panel.html").string(), code, home), "<!doctype html>ünïcode");
  // A variable naming a folder or nothing falls through to the next candidate.
  EXPECT_EQ(amp_html(t.path().string(), code, home), "beside the code");
  EXPECT_EQ(amp_html((t / "missing.html").string(), code, home), "beside the code");
}

class AmpPresetsRouteTest : public test::ApiFixture {};

TEST_F(AmpPresetsRouteTest, ThroughTheApi) {
  TempDir home("gv-presets");
  AmpPresets presets(amp_presets_file(home.path()));
  // These operations are registered before start, and the routes reach them through ops_.
  ops_->register_operation(Op::amp_presets_load, [&](const Json&) { return Reply(presets.load()); });
  ops_->register_operation(Op::amp_presets_save, [&](const Json& items) { return Reply(presets.save(items)); });
  start(true);
  const std::map<std::string, std::string> own = {{"Origin", kEditor}};

  RawResponse r = send(get("/amp/presets"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"presets": []})");

  // The POST carries the editor Origin, while the GETs send none; save's return comes back wrapped
  // under "presets".
  r = send(post("/amp/presets", R"({"presets": [{"name": "Lead"}]})", own));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"presets": [{"name": "Lead"}]})");

  r = send(post("/amp/presets", R"({"presets": {"name": "Lead"}})", own));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error": "Presets must be a list \u2014 nothing was saved."})");

  // The rejected save left the earlier list in place.
  r = send(get("/amp/presets"));
  EXPECT_EQ(r.body, R"({"presets": [{"name": "Lead"}]})");
}

}  // namespace
}  // namespace gv::agent
