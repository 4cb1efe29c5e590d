// What a page needs to pick a live apply's change from lists: the songs and
// tracks on the R.Evod (POST "/revod/library") and the stems in the cloud
// library (POST "/revod/stems"), through the loopback API against both
// simulators.

#include "agent_main/apply/apply_service.h"
#include "agent_main/sync_fixture.h"
#include "common/text.h"
#include "revod_sim/sim_media.h"

namespace gv::agent::test {
namespace {

class LibraryListingTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    install_apply_service(*ops_, default_apply_env());
  }
};

TEST_F(LibraryListingTest, ListsTheDevicesSongsWithTheirTracksInSongOrder) {
  // A track moved to the front of its song is listed first.
  device_->exec("UPDATE tracks SET ord = ord + 1 WHERE id_project = 2");
  device_->exec("UPDATE tracks SET ord = 0 WHERE id = (SELECT MAX(id) FROM tracks WHERE id_project = 2)");
  Json expected = Json::array();
  for (const Json& p : device_->query("SELECT id, name FROM projects ORDER BY id")) {
    Json tracks = Json::array();
    for (const Json& t : device_->query("SELECT id, name FROM tracks WHERE id_project = " +
                                        std::to_string(p["id"].get<long long>()) + " ORDER BY ord, id")) {
      tracks.push_back(Json{{"tid", t["id"]}, {"name", t["name"]}});
    }
    expected.push_back(Json{{"pid", p["id"]}, {"name", p["name"]}, {"tracks", tracks}});
  }
  ASSERT_GE(expected.size(), 2U);
  ASSERT_GE(expected[1]["tracks"].size(), 2U);

  const Json got = post_json("/revod/library", Json{{"host", "127.0.0.1"}});
  EXPECT_EQ(got, (Json{{"ok", true}, {"songs", expected}}));
  EXPECT_FALSE(device_->unlocked());  // re-locked afterwards

  // A device failure is an error record in the device's words.
  device_->add_fault(sim::Fault{.target = "/", .kind = sim::FaultKind::kGqlError, .times = 3,
                                .message = "library is being rebuilt"});
  EXPECT_EQ(post_json("/revod/library", Json{{"host", "127.0.0.1"}}), (Json{{"error", "library is being rebuilt"}}));
}

TEST_F(LibraryListingTest, ListsTheCloudLibrarysStemsAndWordsItsFailures) {
  const TempDir dir("gv-stem-list");
  write_file(dir / "a.wav", sim::make_sine_wav(220, 0.1));
  library_.add_stem("Keys (take 2).wav", dir / "a.wav");
  library_.add_stem("Bass 100% (take 2).wav", dir / "a.wav");
  const auto bytes = static_cast<long long>(std::filesystem::file_size(dir / "a.wav"));

  const Json got = post_json("/revod/stems", Json{{"base", cloud_.base_url() + "/"}, {"ticket", kTicket}});
  EXPECT_EQ(got, (Json{{"ok", true},
                       {"stems", {{{"name", "Bass 100% (take 2).wav"}, {"bytes", bytes}},
                                  {{"name", "Keys (take 2).wav"}, {"bytes", bytes}}}}}));

  struct Case {
    const char* name;
    Json body;
    std::string error;  // the answer's error text begins with it
  };
  const std::vector<Case> cases = {
      {"no ticket", {{"base", cloud_.base_url()}}, "missing base/ticket for stem download"},
      {"no base", {{"ticket", kTicket}}, "missing base/ticket for stem download"},
      {"untrusted", {{"base", "https://elsewhere.example"}, {"ticket", kTicket}}, "untrusted server"},
      {"refused ticket", {{"base", cloud_.base_url()}, {"ticket", "stale-ticket"}},
       "The cloud library's stems could not be listed — HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json a = post_json("/revod/stems", c.body);
    ASSERT_TRUE(a.contains("error")) << a;
    const std::string text = a["error"].get<std::string>();
    EXPECT_EQ(text.rfind(c.error, 0), 0U) << text;
    EXPECT_EQ(text.find("stale-ticket"), std::string::npos) << text;  // the ticket never shows
  }
}

}  // namespace
}  // namespace gv::agent::test
