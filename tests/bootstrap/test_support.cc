/*
 * Builds payload archives by running the packer executable, and sets up a copy of the host under a
 * sandbox that it runs with HOME, XDG_DATA_HOME and a report file all pointing inside that
 * sandbox. pack is the base step. fake_payload writes a behaviour file beside the target archive,
 * packs it with the GV_FAKE_PAYLOAD library and then deletes it. HostInstall's constructor lays
 * out the install, home and data folders under box, and env, run and payload_dir rely on them.
 * reports reads the report file that env names.
 */
#include "bootstrap/test_support.h"

#include <sstream>
#include <stdexcept>

#include "bootstrap/host_payload.h"

namespace gv::test {
namespace fs = std::filesystem;

void pack(const fs::path& out, const std::string& version,
          const std::vector<std::pair<std::string, fs::path>>& members) {
  std::vector<std::string> args{out.string(), version};
  // Each member reaches the packer as one name=path argument, placed after the output path and the
  // version.
  for (const auto& [name, file] : members) args.push_back(name + "=" + file.string());
  fs::create_directories(out.parent_path());
  const ProcResult r = run_process(GV_PACKER_EXE, args, {});
  if (r.exit_code != 0) throw std::runtime_error("packer failed: " + r.err);
}

void fake_payload(const fs::path& out, const std::string& version, const nlohmann::json& behaviour) {
  // The behaviour file is named after the archive, so app.gvp gives app.gvp.behaviour.json in the
  // same folder, and several payloads built in one folder do not clash.
  const fs::path b = out.parent_path() / (out.filename().string() + ".behaviour.json");
  write_text(b, behaviour.dump());
  pack(out, version, {{"agent_main.so", GV_FAKE_PAYLOAD}, {"behaviour.json", b}});
  fs::remove(b);
}

HostInstall::HostInstall() : install_(box / "install"), host_(box / "install" / "gigvane-agent") {
  fs::create_directories(install_);
  fs::copy_file(GV_HOST_EXE, host_);
  fs::create_directories(box / "home");
  fs::create_directories(box / "data");
}

fs::path HostInstall::payload_dir() const { return box / "data" / "gigvane agent"; }

std::map<std::string, std::string> HostInstall::env() const {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", (box / "home").string()},
          {"XDG_DATA_HOME", (box / "data").string()},
          {"GV_TEST_REPORT", (box / "report.jsonl").string()}};
}

ProcResult HostInstall::run(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& extra_env) {
  auto e = env();
  // An extra entry replaces the base entry with the same key, so a test can override PATH or HOME.
  for (const auto& [k, v] : extra_env) e[k] = v;
  return run_process(host_, args, e);
}

std::vector<nlohmann::json> HostInstall::reports() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(box / "report.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped, and any other line that is not valid JSON makes parse throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::string HostInstall::version_of(const fs::path& p) const {
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing and reports it as missing.
  if (!fs::exists(p, ec)) return "-";
  return gv::host::payload_version(p);
}

}  // namespace gv::test
