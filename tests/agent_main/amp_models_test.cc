// The amp model pack download against the cloud simulator (real TLS, real
// ZIP archives, real files), and the publication of the models folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_main/amp/amp_models.h"
#include "agent_main/core/cloud_endpoints.h"
#include "cloud_sim/cloud_models.h"
#include "cloud_sim/cloud_sim.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/sha256.h"

#include "amp/amp_spike.h"

namespace gv::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The notifier can be called from download worker threads, so the captured notes are guarded by
// g_notes_mu.
std::mutex g_notes_mu;
std::vector<std::string> g_notes;
// Only the message is kept; the second argument is ignored.
void capture_note(const char* message, const char*) noexcept {
  std::lock_guard lock(g_notes_mu);
  g_notes.emplace_back(message);
}

// A member of a megabyte of incompressible bytes, so a download takes
// several chunks.
sim::PackMember filler(size_t bytes) {
  std::string body(bytes, '\0');
  // A fixed seed gives the same bytes on every run.
  std::uint32_t x = 12345;
  for (char& c : body) {
    // Linear congruential step; only the top 8 bits are used, because the low bits of such a
    // generator repeat with short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  // Placed under amps/ so it is unpacked with the pack's other members.
  return {"amps/.filler.bin", body};
}

class AmpModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trusts the simulator's own CA, so the downloads run over real TLS.
    set_client_ca_locations(CaLocations{.file = sim.ca_file().string()});
    set_notifier(capture_note);
    std::lock_guard lock(g_notes_mu);
    // Notes from earlier tests are cleared after the notifier is set, so each test sees only its
    // own.
    g_notes.clear();
  }
  void TearDown() override { join_workers(); }

  // Workers use their AmpModels: join them before it goes away.
  void join_workers() {
    // Blocks until each download worker has finished; they reference the AmpModels, so this must
    // run before it is destroyed.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  AmpModelsConfig config() {
    AmpModelsConfig cfg;
    cfg.dir = dir;
    cfg.manifest_url = sim.base_url() + sim::kModelsManifestPath;
    // The simulator's base URL becomes the only allowed origin, so trusted_base accepts its URLs
    // and rejects others such as evil.example.
    settings_.allowed_origins[0] = sim.base_url();
    cfg.trusted = [this](std::string_view url) { return trusted_base(settings_, url); };
    cfg.publish_dir = [this](const fs::path& d) {
      std::lock_guard lock(mu_);
      published_.push_back(d);
    };
    // Counts worker starts (atomic, read by the tests) and keeps each thread so join_workers can
    // wait for it.
    cfg.start_thread = [this](std::function<void()> fn) {
      ++starts_;
      threads_.emplace_back(std::move(fn));
    };
    cfg.manifest_timeout = 5s;
    cfg.pack_idle_timeout = 5s;
    return cfg;
  }

  // Runs a download to its end on the calling thread.
  static Json run(AmpModels& m) {
    // run_worker runs the whole download on this thread, so status() afterwards is final.
    m.run_worker();
    return m.status();
  }

  // Installs pack v1 and returns its files' contents.
  std::map<std::string, std::string> install_v1(AmpModels& m) {
    // Serves pack v1 with its manifest; the 3 and 2 match the note "3 amps, 2 cabs" checked below.
    sim::serve_models(sim, sim::zip_model_pack(sim::demo_model_pack("v1")), "1.0", 3, 2);
    const Json st = run(m);
    EXPECT_EQ(st["status"], "ready") << st.dump();
    std::map<std::string, std::string> files;
    // Keys are paths relative to dir, so the same map can be compared against files after later
    // runs.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
    }
    return files;
  }

  // Returns a copy taken under mu_, since publish_dir can be called from a worker thread.
  [[nodiscard]] std::vector<fs::path> published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  sim::CloudSim sim;
  TempDir home{"gv-amp-models"};
  // The folder sits two levels below home, so escapes into home or its gigvane folder can be
  // checked.
  fs::path dir = home.path() / "gigvane" / "amp-models";
  Settings settings_;
  std::atomic<int> starts_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<fs::path> published_;
};

TEST_F(AmpModelsTest, DownloadsVerifiesUnpacksAndPublishes) {
  AmpModels m(config());
  // activate is false while no pack is installed.
  EXPECT_FALSE(m.activate());
  Json st = m.status();
  EXPECT_EQ(st["status"], "unknown");
  EXPECT_EQ(st["installed"], "");
  EXPECT_EQ(st["dir"], dir.string());

  const auto files = install_v1(m);
  st = m.status();
  EXPECT_EQ(st["pct"], 100);
  EXPECT_EQ(st["version"], "1.0");
  EXPECT_EQ(st["installed"], "1.0");
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["bytes"], st["total"]);
  // The .installed marker holds the installed version.
  EXPECT_EQ(read_file(dir / ".installed"), "1.0");
  // The downloaded archive is removed once unpacked.
  EXPECT_FALSE(fs::exists(dir / ".download.zip"));
  EXPECT_TRUE(files.count("amps/Clean/Glasswater Clean v1.nam"));
  EXPECT_TRUE(files.count("cabs/4x12 Closed Back.wav"));
  // A successful install publishes the folder exactly once.
  ASSERT_EQ(published(), std::vector<fs::path>{dir});
  {
    std::lock_guard lock(g_notes_mu);
    EXPECT_EQ(g_notes, std::vector<std::string>{"Amp models installed (3 amps, 2 cabs)"});
  }
  // The amp stages' catalogue reads the folder as it is now: no restart.
  const Json cat = amp::catalog(dir);
  EXPECT_EQ(cat["amps"].size(), 3u) << cat.dump();
  EXPECT_EQ(cat["cabs"].size(), 2u) << cat.dump();

  // A newer pack replaces files it carries and keeps the older ones.
  sim::serve_models(sim, sim::zip_model_pack(sim::demo_model_pack("v2")), "2.0", 3, 2);
  st = run(m);
  EXPECT_EQ(st["status"], "ready");
  EXPECT_EQ(st["installed"], "2.0");
  EXPECT_TRUE(fs::exists(dir / "amps/Clean/Glasswater Clean v2.nam"));
  // v2 does not remove files from v1 that it lacks.
  EXPECT_TRUE(fs::exists(dir / "amps/Clean/Glasswater Clean v1.nam"));

  // A fresh instance (a restart) finds the pack and activates it.
  AmpModels again(config());
  // Activation comes from the marker on disk alone, with no download.
  EXPECT_TRUE(again.activate());
  EXPECT_EQ(again.status()["status"], "ready");
}

TEST_F(AmpModelsTest, ProgressPerChunkOnlyWhenTheSizeIsKnown) {
  auto members = sim::demo_model_pack();
  members.push_back(filler(1 << 20));
  const std::string pack = sim::zip_model_pack(members);
  // The simulator sends 96 KiB every 15 ms, so the polling loop sees the download in progress.
  sim.set_trickle(96 * 1024, 15ms);

  for (const bool with_size : {true, false}) {
    SCOPED_TRACE(with_size ? "with bytes" : "without bytes");
    AmpModels m(config());
    sim::ModelsManifest man = sim::serve_models(sim, pack, "3.1", 3, 2);
    if (!with_size) {
      Json j = parse_json(sim::models_manifest_json(man));
      // With no "bytes" in the manifest, the total size is unknown.
      j.erase("bytes");
      sim.serve_bytes(sim::kModelsManifestPath, json_text(j), "application/json");
    }
    // download returns at once while the worker runs on its own thread.
    const Json first = m.download();
    EXPECT_EQ(first["status"], "downloading");
    std::set<int> seen_pct;
    std::set<std::uint64_t> seen_bytes;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      const AmpModelsRecord r = m.record();
      if (r.status == "downloading") {
        seen_pct.insert(r.pct);
        seen_bytes.insert(r.bytes);
        // 100 is only reported once the pack is ready.
        EXPECT_LE(r.pct, 99);
      }
      if (r.status == "ready" || r.status == "error") break;
      std::this_thread::sleep_for(2ms);
    }
    // The worker is joined before the final record is read.
    join_workers();
    const AmpModelsRecord done = m.record();
    ASSERT_EQ(done.status, "ready") << done.error;
    EXPECT_EQ(done.pct, 100);
    if (with_size) {
      EXPECT_EQ(done.total, pack.size());
      // Several steps between 0 and 99, each a 262144-byte boundary.
      EXPECT_GE(seen_pct.size(), 3u);
      for (std::uint64_t b : seen_bytes) {
        if (b != pack.size()) {
          // Bytes advance in steps of 262144: for a pack of just over 1 MiB the record shows 0,
          // 262144, 524288, 786432 and then the full size.
          EXPECT_EQ(b % 262144, 0u) << b;
        }
      }
    } else {
      // Without a known size, total stays 0 and progress stays at 0 until ready.
      EXPECT_EQ(done.total, 0u);
      EXPECT_EQ(seen_pct, std::set<int>{0});
      EXPECT_EQ(seen_bytes, std::set<std::uint64_t>{0});
    }
  }
}

TEST_F(AmpModelsTest, OneWorkerAtATime) {
  AmpModels m(config());
  auto members = sim::demo_model_pack();
  members.push_back(filler(1 << 19));
  sim::serve_models(sim, sim::zip_model_pack(members), "4.0", 3, 2);
  sim.set_trickle(64 * 1024, 20ms);
  const Json first = m.download();
  EXPECT_EQ(first["status"], "downloading");
  EXPECT_TRUE(first.contains("dir"));
  // A second request while the worker runs starts no new worker and its answer carries no "dir".
  const Json second = m.download();
  EXPECT_EQ(second["status"], "downloading");
  EXPECT_TRUE(second.contains("installed"));
  EXPECT_FALSE(second.contains("dir"));
  EXPECT_EQ(starts_.load(), 1);
  join_workers();
  EXPECT_EQ(m.record().status, "ready");
  // Once it ended, a new request starts a new worker.
  (void)m.download();
  EXPECT_EQ(starts_.load(), 2);
  join_workers();
}

// Every failure leaves the earlier pack installed and intact (no member of
// the failed pack mixed in, none of the installed files written), touches
// nothing outside the folder, and says what went wrong in the record.
TEST_F(AmpModelsTest, FailuresKeepTheEarlierPack) {
  AmpModels m(config());
  const auto v1 = install_v1(m);
  // The folder that contains dir, where a member climbing one level would land.
  const fs::path outside = home.path() / "gigvane";

  // Bad members sit between a first and a last good member, so the checks show that nothing before
  // the bad member stays and nothing after it is written.
  auto hostile = [](std::vector<sim::PackMember> extra) {
    std::vector<sim::PackMember> members = {{"amps/Early/First In.nam", "first"}};
    for (auto& e : extra) members.push_back(std::move(e));
    members.push_back({"amps/Late/Never.nam", "late"});
    return sim::zip_model_pack(members);
  };
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string error;  // exact, or a prefix when ending in "*"
  };
  const std::string good = sim::zip_model_pack(sim::demo_model_pack("bad"));
  const std::string base = sim.base_url();
  // A null value removes the key from the served manifest; any other value replaces it.
  auto manifest = [&](Json patch) {
    Json j = parse_json(sim::models_manifest_json(sim::serve_models(sim, good, "9.9", 3, 2)));
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it->is_null()) {
        j.erase(it.key());
      } else {
        j[it.key()] = *it;
      }
    }
    sim.serve_bytes(sim::kModelsManifestPath, json_text(j), "application/json");
  };
  const std::vector<Case> cases = {
      {"checksum mismatch", [&] { manifest({{"sha256", sha256_hex("something else")}}); },
       "checksum mismatch — download corrupted"},
      {"upper-case digest", [&] { manifest({{"sha256", [&] {
                                               // An upper-case copy of the right digest is still a
                                               // mismatch: the digests are compared as written.
                                               std::string s = sha256_hex(good);
                                               for (char& c : s) c = static_cast<char>(std::toupper(c));
                                               return s;
                                             }()}}); },
       "checksum mismatch — download corrupted"},
      {"untrusted pack URL", [&] { manifest({{"url", "https://evil.example/pack.zip"}}); }, "untrusted pack URL"},
      {"manifest without url", [&] { manifest({{"url", nullptr}}); }, "The models manifest has no “url”."},
      {"manifest without sha256", [&] { manifest({{"sha256", nullptr}}); },
       "The models manifest has no “sha256”."},
      {"manifest not JSON", [&] { sim.serve_bytes(sim::kModelsManifestPath, "<html>", "text/html"); },
       "The models manifest is not valid JSON."},
      {"pack missing", [&] { manifest({{"url", base + "/download/amp/gone.zip"}}); }, "*"},
      {"climbing member", [&] { sim::serve_models(sim, hostile({{"../../escaped.nam", "x"}}), "9.9", 1, 0); },
       "unsafe path in pack: ../../escaped.nam"},
      {"climbing inside a folder", [&] { sim::serve_models(sim, hostile({{"amps/../../escaped.nam", "x"}}), "9.9", 1, 0); },
       "unsafe path in pack: amps/../../escaped.nam"},
      {"absolute member", [&] { sim::serve_models(sim, hostile({{"/tmp/gv-escaped.nam", "x"}}), "9.9", 1, 0); },
       "unsafe path in pack: /tmp/gv-escaped.nam"},
      {"symlink member", [&] { sim::serve_models(sim, hostile({{"amps/link.nam", "/etc/passwd", true}}), "9.9", 1, 0); },
       "unsafe path in pack: amps/link.nam"},
      {"member over the marker", [&] { sim::serve_models(sim, hostile({{"./.installed", "6.6.6"}}), "9.9", 1, 0); },
       "unsafe path in pack: ./.installed"},
      {"installed member rewritten, then a climbing one",
       [&] {
         // An installed file is overwritten before the climbing member; the check on v1's bytes
         // shows it was restored or never written.
         sim::serve_models(sim, hostile({{"cabs/4x12 Closed Back.wav", "new bytes"}, {"../../escaped.nam", "x"}}),
                           "9.9", 1, 1);
       },
       "unsafe path in pack: ../../escaped.nam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any leftover from an earlier case, so the check for First In.nam reflects this case
    // alone.
    fs::remove_all(dir / "amps" / "Early");
    c.serve();
    const Json st = run(m);
    EXPECT_EQ(m.record().status, "error");
    // "*" accepts any non-empty error.
    if (c.error == "*") {
      EXPECT_FALSE(st["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(st["error"], c.error);
    }
    // The record shows the failure, while status() still reports the earlier pack as ready.
    EXPECT_EQ(st["status"], "ready");  // the earlier pack still counts
    EXPECT_EQ(st["installed"], "1.0");
    EXPECT_FALSE(fs::exists(dir / ".download.zip"));
    for (const auto& [rel, bytes] : v1) EXPECT_EQ(read_file(dir / rel), bytes) << rel;
    EXPECT_FALSE(fs::exists(dir / "amps/Early/First In.nam"));
    // No staging folder beside dir may survive a failure.
    EXPECT_FALSE(fs::exists(dir.string() + ".staging"));
    EXPECT_FALSE(fs::exists(dir / "amps/Late/Never.nam"));
    EXPECT_FALSE(fs::exists(home.path() / "escaped.nam"));
    EXPECT_FALSE(fs::exists(outside / "escaped.nam"));
    EXPECT_FALSE(fs::exists("/tmp/gv-escaped.nam"));
    EXPECT_FALSE(fs::is_symlink(dir / "amps/link.nam"));
  }
  // Failed runs never publish.
  EXPECT_EQ(published().size(), 1u);  // only the first, good run published
}

TEST_F(AmpModelsTest, UntrustedModelsUrl) {
  AmpModelsConfig cfg = config();
  cfg.manifest_url = "https://evil.example/download/amp/models.json";
  AmpModels m(cfg);
  const Json st = run(m);
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"], "untrusted models URL");
  // The untrusted manifest URL is refused before any request is made.
  EXPECT_TRUE(sim.requests().empty());
  // The folder is not even created.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(AmpModelsFolder, PlacesAndMarker) {
  // A non-empty first argument puts the folder there; an empty one falls back to
  // gigvane/amp-models under the second.
  EXPECT_EQ(amp_models_dir("/p/gigvane agent", "/home/u"), fs::path("/p/gigvane agent/amp-models"));
  EXPECT_EQ(amp_models_dir("", "/home/u"), fs::path("/home/u/gigvane/amp-models"));
  TempDir d("gv-amp-marker");
  EXPECT_EQ(amp_models_installed_version(d.path()), "");
  // Surrounding whitespace and line endings are trimmed from the marker; whitespace alone reads as
  // no version.
  write_file(d / ".installed", "  2.1.0\r\n");
  EXPECT_EQ(amp_models_installed_version(d.path()), "2.1.0");
  write_file(d / ".installed", " \n");
  EXPECT_EQ(amp_models_installed_version(d.path()), "");
}

}  // namespace
}  // namespace gv::agent
