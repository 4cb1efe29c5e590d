// cloud-sim: runs the loopback cloud simulator by hand.
//
//   cloud-sim [--name DNS]... [--file URLPATH=LOCALFILE]... [--bytes URLPATH=TEXT]...
//             [--reaper-zip TICKET=ZIPFILE]... [--models VERSION [--models-amps DIR]] [--demo DIR]
//
// --models serves the demo amp model pack with its manifest at
// /download/amp/models.json; with --models-amps its amp captures are the
// ".nam" files under DIR in place of the built-in ones. --demo serves the demo's library, stems and
// pull endpoint from DIR under the ticket "demo" (cloud_demo.h).
//
// Prints the base URL and the CA file, then serves until standard input closes.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cloud_sim/cloud_demo.h"
#include "cloud_sim/cloud_models.h"
#include "cloud_sim/cloud_reaper.h"
#include "cloud_sim/cloud_sim.h"
#include "platform/files.h"

namespace {

bool split(const std::string& arg, std::string& key, std::string& value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return false;
  key = arg.substr(0, eq);
  value = arg.substr(eq + 1);
  return true;
}

int usage() {
  std::cerr << "usage: cloud-sim [--name DNS]... [--file URLPATH=LOCALFILE]... [--bytes URLPATH=TEXT]... "
               "[--reaper-zip TICKET=ZIPFILE]... [--models VERSION [--models-amps DIR]] [--demo DIR]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  gv::sim::CloudSim::Options opts;
  std::vector<std::pair<std::string, std::string>> files, texts, reaper_zips;
  std::string models_version;
  std::string models_amps;
  std::string demo_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string arg = argv[++i];
    std::string key, value;
    if (flag == "--name") {
      opts.extra_names.push_back(arg);
    } else if (flag == "--file" && split(arg, key, value)) {
      files.emplace_back(key, value);
    } else if (flag == "--models") {
      models_version = arg;
    } else if (flag == "--models-amps") {
      models_amps = arg;
    } else if (flag == "--demo") {
      demo_dir = arg;
    } else if (flag == "--bytes" && split(arg, key, value)) {
      texts.emplace_back(key, value);
    } else if (flag == "--reaper-zip" && split(arg, key, value)) {
      reaper_zips.emplace_back(key, value);
    } else {
      return usage();
    }
  }
  try {
    gv::sim::CloudSim sim(opts);
    for (const auto& [path, file] : files) sim.serve_file(path, file);
    for (const auto& [path, text] : texts) sim.serve_bytes(path, text, "text/plain");
    gv::sim::CloudReaper reaper(sim);
    for (const auto& [ticket, zip] : reaper_zips) reaper.issue_open_ticket(ticket, gv::read_file(zip));
    if (!models_version.empty()) {
      const auto pack =
          models_amps.empty() ? gv::sim::demo_model_pack(models_version) : gv::sim::model_pack_of(models_amps);
      const auto count = [&](const char* dir) {
        return static_cast<int>(std::count_if(pack.begin(), pack.end(), [&](const gv::sim::PackMember& m) {
          return m.name.rfind(dir, 0) == 0 && m.name.back() != '/';
        }));
      };
      gv::sim::serve_models(sim, gv::sim::zip_model_pack(pack), models_version, count("amps/"), count("cabs/"));
    }
    std::unique_ptr<gv::sim::CloudLibrary> demo;
    if (!demo_dir.empty()) demo = gv::sim::demo_library(sim, demo_dir);
    std::cout << "base_url " << sim.base_url() << "\nca_file " << sim.ca_file().string() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    for (const auto& r : sim.requests()) std::cout << r.method << " " << r.target << "\n";
  } catch (const std::exception& e) {
    std::cerr << "cloud-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
