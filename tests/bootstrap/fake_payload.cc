// A tiny stand-in payload for the host's tests. It exports the payload's C
// entry points and behaves as the member "behaviour.json" beside it says:
//
//   {"main": "ok" | "fail", "load": "ok" | "fail",
//    "probe": {"<label>": [<code>, "<message>"], ...}}
//
// Every call of its main appends one JSON line to the file named by
// GV_TEST_REPORT: the manifest's version, the folder it was loaded from, the
// host's environment exports, the arguments, and how many times this loaded
// instance's main has run.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "abi/entry_abi.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int g_main_calls = 0;
std::string g_last_error;

fs::path own_dir() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&own_dir), &info);
  return fs::path(info.dli_fname).parent_path();
}

json read_json(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return json::parse(ss.str());
  } catch (...) {
    return json::object();
  }
}

const json& behaviour() {
  static const json b = read_json(own_dir() / "behaviour.json");
  return b;
}

std::string version() { return read_json(own_dir() / "manifest.json").value("version", ""); }

json env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? json(v) : json(nullptr);
}

}  // namespace

extern "C" int gigvane_agent_main(int argc, char** argv) {
  ++g_main_calls;
  json line{{"version", version()},
            {"dir", own_dir().string()},
            {"calls", g_main_calls},
            {"payload_dir", env_of("GIGVANE_PAYLOAD_DIR")},
            {"payload_file", env_of("GIGVANE_PAYLOAD_FILE")},
            {"host_version", env_of("GIGVANE_HOST_VERSION")},
            {"rolled_back", env_of("GIGVANE_ROLLED_BACK")},
            {"args", json::array()}};
  for (int i = 0; i < argc; ++i) line["args"].push_back(argv[i]);
  if (const char* report = std::getenv("GV_TEST_REPORT")) {
    std::ofstream(report, std::ios::app) << line.dump() << '\n';
  }
  if (behaviour().value("main", "ok") == "fail") {
    g_last_error = "planned failure of v" + version();
    return 1;
  }
  return 0;
}

extern "C" int gigvane_agent_load(char* err, size_t errlen) {
  if (behaviour().value("load", "ok") == "fail") {
    std::snprintf(err, errlen, "%s", "planned loading failure");
    return 1;
  }
  return 0;
}

extern "C" const char* gigvane_agent_version(void) {
  static const std::string v = version();
  return v.c_str();
}

extern "C" const char* gigvane_agent_last_error(void) {
  return g_last_error.c_str();
}

extern "C" int gigvane_selfcheck_probe(const char* label, char* msg, size_t msglen) {
  const json& probes = behaviour().contains("probe") ? behaviour()["probe"] : json::object();
  if (!probes.contains(label)) {
    std::snprintf(msg, msglen, "%s", "");
    return 0;
  }
  const json& p = probes[label];
  std::snprintf(msg, msglen, "%s", p[1].get<std::string>().c_str());
  return p[0].get<int>();
}
