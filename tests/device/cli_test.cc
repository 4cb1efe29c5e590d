// revod-cli, run as a program, against the device simulator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "revod_sim/revod_sim.h"

namespace gv::device {
namespace {

// rc stays -1 when the shell did not exit normally, for example when it was killed by a signal.
struct CliRun {
  int rc = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Wraps s in single quotes for the shell, turning each quote into '\'' (close, escaped quote,
// reopen): it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class CliTest : public ::testing::Test {
 protected:
  // The simulator starts with sample data, so projects and tracks exist for the commands to act
  // on.
  CliTest() : sim_(sim::Options{.sample = true}) {}
  void SetUp() override {
    sim_.start();
    // The directory name includes the process id, so concurrent test processes do not overwrite
    // each other's out and err files.
    dir_ = std::filesystem::temp_directory_path() / ("gv-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    sim_.stop();
    std::filesystem::remove_all(dir_);
  }
  // Runs the CLI through the shell. With with_host, it is pointed at the simulator with a 5-second
  // timeout; without it, the caller's own flags decide the target. Each run overwrites the same
  // out and err files and then reads them back.
  CliRun cli(const std::vector<std::string>& args, bool with_host = true) {
    std::string cmd = quote(REVOD_CLI_PATH);
    if (with_host) cmd += " --host 127.0.0.1 --port " + std::to_string(sim_.port()) + " --timeout 5";
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >" + quote((dir_ / "out").string()) + " 2>" + quote((dir_ / "err").string());
    CliRun r;
    const int status = std::system(cmd.c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }
  // Expects exit code 0 and JSON on stdout. Output that is not JSON records a failure and returns
  // null, so the test can continue.
  Json cli_json(const std::vector<std::string>& args) {
    const CliRun r = cli(args);
    EXPECT_EQ(r.rc, 0) << r.err;
    try {
      return parse_json(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << r.out;
      return nullptr;
    }
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the CLI reads the file.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  sim::RevodSim sim_;
  std::filesystem::path dir_;
};

// The steps share one simulator and depend on each other in order: connect unlocks the device, and
// pid and tid come from earlier replies.
TEST_F(CliTest, EveryCommand) {
  EXPECT_EQ(cli_json({"reachable"}), Json({{"reachable", true}}));
  const Json probe = cli_json({"probe"});
  EXPECT_EQ(probe["transfer_status"], 200);
  EXPECT_EQ(cli_json({"disconnect"}), Json({{"ok", true}}));
  EXPECT_EQ(cli_json({"connect"}), Json({{"ok", true}}));
  EXPECT_TRUE(sim_.unlocked());
  const Json projects = cli_json({"projects"});
  ASSERT_TRUE(projects.is_array());
  ASSERT_FALSE(projects.empty());
  const std::string pid = projects[0]["id"].get<std::string>();
  EXPECT_EQ(cli_json({"set-config", "volume", "7"}), Json({{"ok", true}}));
  EXPECT_EQ(cli_json({"config"})["volume"], "7");
  EXPECT_TRUE(cli_json({"wifi"}).contains("ssid_connected"));
  const Json renamed = cli_json({"gql", "mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }",
                                 json_text(Json{{"id", pid}, {"n", "Via CLI"}})});
  EXPECT_TRUE(renamed.is_object()) << renamed;
  // Wire ids are the base64 of the decimal row id, so decoding pid gives the SQL key.
  EXPECT_EQ(sim_.query("SELECT name FROM projects WHERE id=" + base64_decode(pid))[0]["name"], "Via CLI");

  const std::string db = (dir_ / "copy.db").string();
  const Json saved = cli_json({"database", db});
  EXPECT_EQ(saved["file"], db);
  EXPECT_EQ(std::filesystem::file_size(db), saved["bytes"].get<size_t>());

  // Takes the project's first track by ord.
  const Json track = sim_.query("SELECT id, volume FROM tracks WHERE id_project=" + base64_decode(pid) + " ORDER BY ord")[0];
  const std::string tid = b64id(track["id"].get<long long>());
  const std::string fetched = (dir_ / "t.wav").string();
  const Json f = cli_json({"fetch", "/trackfile?track_id=" + tid, fetched});
  EXPECT_EQ(f["status"], 200);
  EXPECT_EQ(slurp(fetched), slurp(sim_.track_file(track["id"].get<long long>())));

  // The fetched track file is reused as upload content, so the stem is a real track file.
  const std::string wav = fetched;
  const Json up = cli_json({"upload-stem", pid, wav, "New stem"});
  ASSERT_TRUE(up.contains("track_id"));
  // Setting volume 33 beforehand lets the checks below show that replace-stem carries the old
  // volume over, deletes the old row and puts the new track first by ord.
  sim_.exec("UPDATE tracks SET volume=33 WHERE id=" + std::to_string(track["id"].get<long long>()));
  const Json rep = cli_json({"replace-stem", pid, tid, wav, "0"});
  const std::string new_id = rep["track_id"].get<std::string>();
  EXPECT_EQ(sim_.query("SELECT volume FROM tracks WHERE id=" + base64_decode(new_id))[0]["volume"], 33);
  EXPECT_TRUE(sim_.query("SELECT id FROM tracks WHERE id=" + base64_decode(tid)).empty());
  EXPECT_EQ(sim_.query("SELECT id FROM tracks WHERE id_project=" + base64_decode(pid) + " ORDER BY ord")[0]["id"],
            std::stoll(base64_decode(new_id)));

  // A 600000-byte file is enough for the progress bar on stderr to reach 100% while stdout still
  // holds the JSON reply.
  const CliRun media = cli({"upload-media", file("m.mp4", std::string(600000, 'm')), "--length", "3"});
  EXPECT_EQ(media.rc, 0) << media.err;
  EXPECT_TRUE(parse_json(media.out).contains("media_id"));
  EXPECT_NE(media.err.find("100%"), std::string::npos);  // the progress bar reached the end

  const Json pdf = cli_json({"upload-pdf", pid, file("c.pdf", "%PDF-1.4"), "Chart"});
  EXPECT_TRUE(pdf.contains("pdf_id"));

  // The pushed player state must show up in the last line that watch prints; the output is one
  // JSON object per line.
  sim_.push_player_state({{"status", "stop"}, {"progress", 7}});
  const CliRun w = cli({"watch", "2", "--ws-port", std::to_string(sim_.ws_port())});
  EXPECT_EQ(w.rc, 0) << w.err;
  std::istringstream lines(w.out);
  std::string line, last;
  int n = 0;
  while (std::getline(lines, line)) {
    last = line;
    ++n;
  }
  EXPECT_GE(n, 1);
  const Json snap = parse_json(last);
  EXPECT_EQ(snap["ws_port"], sim_.ws_port());
  EXPECT_EQ(snap["state"]["progress"], 7);
}

TEST_F(CliTest, FailuresGoToStderrWithTheClientsMessage) {
  // The injected GraphQL error must reach stderr as exactly its message plus a newline, with exit
  // code 1 and empty stdout.
  sim_.add_fault({.target = "gql:projects", .kind = sim::FaultKind::kGqlError, .times = -1, .message = "disk full"});
  CliRun r = cli({"projects"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "disk full\n");
  EXPECT_EQ(r.out, "");
  // Nothing listens on port 1. reachable still exits 0 and reports false, while projects fails
  // with a connection-refused message.
  r = cli({"--host", "127.0.0.1", "--port", "1", "--timeout", "1", "reachable"}, false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(parse_json(r.out), Json({{"reachable", false}}));
  r = cli({"--host", "127.0.0.1", "--port", "1", "--timeout", "1", "projects"}, false);
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("refused"), std::string::npos);
  // "[1]" is valid JSON but not an object, so it is rejected.
  r = cli({"gql", "{ x }", "[1]"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "VARIABLES_JSON must be a JSON object.\n");
  r = cli({"--help"}, false);
  EXPECT_EQ(r.rc, 0);
  // --help must name every command on stdout.
  for (const char* cmd : {"discover", "reachable", "probe", "connect", "disconnect", "projects", "config", "set-config",
                          "wifi", "gql", "database", "fetch", "upload-stem", "replace-stem", "upload-media",
                          "upload-pdf", "watch"}) {
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  }
}

}  // namespace
}  // namespace gv::device
