#pragma once
// Helpers for the host's tests: payload archives made with the real packer
// and a host installed in a sandbox. The general helpers (processes,
// loopback, files, polling) come from the shared test support.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/wait.h"

namespace gv::test {

// A scratch folder, removed with everything in it at the end of the test.
using Sandbox = gv::TempDir;

// Packs a payload archive with the build's packer.
void pack(const std::filesystem::path& out, const std::string& version,
          const std::vector<std::pair<std::string, std::filesystem::path>>& members);

// A stand-in payload of `version` whose behaviour.json is `behaviour`.
void fake_payload(const std::filesystem::path& out, const std::string& version,
                  const nlohmann::json& behaviour = nlohmann::json::object());

// A host installed in a sandbox: the executable copied to install/, an
// optional carried payload beside it, and a data folder as XDG_DATA_HOME.
class HostInstall {
 public:
  HostInstall();
  [[nodiscard]] std::filesystem::path payload_dir() const;  // "<data>/gigvane agent"
  [[nodiscard]] std::filesystem::path app() const { return payload_dir() / "app.gvp"; }
  [[nodiscard]] std::filesystem::path app_next() const { return payload_dir() / "app_next.gvp"; }
  [[nodiscard]] std::filesystem::path app_prev() const { return payload_dir() / "app_prev.gvp"; }
  [[nodiscard]] std::filesystem::path carried() const { return install_ / "app.gvp"; }
  [[nodiscard]] const std::filesystem::path& host() const { return host_; }
  [[nodiscard]] std::map<std::string, std::string> env() const;

  ProcResult run(const std::vector<std::string>& args = {},
                 const std::map<std::string, std::string>& extra_env = {});
  // The report lines the stand-in payload wrote, oldest first.
  [[nodiscard]] std::vector<nlohmann::json> reports() const;
  // The payload folder's app, app_next and app_prev manifest versions
  // ("-" when the file is missing, "" when it has no readable version).
  [[nodiscard]] std::string version_of(const std::filesystem::path& p) const;

  Sandbox box;

 private:
  std::filesystem::path install_;
  std::filesystem::path host_;
};

}  // namespace gv::test
