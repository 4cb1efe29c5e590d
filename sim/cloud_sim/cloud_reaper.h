#pragma once
// The cloud simulator's Reaper endpoints:
//
//   GET  /_gigvane/agent/reaper.zip?ticket=T              the project archive issued with T
//   POST /_gigvane/agent/reaper.import?ticket=T&pid=P     a ZIP of rendered stems for song P
//
// Tickets are one-time, as the real service's are: each is issued for one
// endpoint and spent by its first use. An unknown or spent ticket gets 403
// {"error": "invalid or expired ticket"}. An import must be sent as
// "application/zip" (else 415) and be a readable ZIP archive (else 400); it
// is kept whole for the test and answered {"ok": true, "pid": P,
// "imported": [member names]}, or {"error": text} with status 200 while
// imports are refused.
//
// Thread-safe; the routes live as long as the CloudReaper object (it
// removes them when destroyed), which must not outlive the simulator.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud_sim/cloud_sim.h"

namespace gv::sim {

struct ReaperImport {
  std::string ticket;
  std::string pid;           // as received, percent-decoded
  std::string content_type;
  std::string body;          // the archive, byte for byte
  std::vector<std::pair<std::string, std::string>> members;  // name, bytes, in archive order
  std::vector<bool> deflated;  // per member: stored with deflate
};

class CloudReaper {
 public:
  explicit CloudReaper(CloudSim& sim);
  ~CloudReaper();
  CloudReaper(const CloudReaper&) = delete;
  CloudReaper& operator=(const CloudReaper&) = delete;

  // The next GET with `ticket` gets these archive bytes.
  void issue_open_ticket(const std::string& ticket, std::string zip_bytes);
  // The next import with `ticket` is accepted.
  void issue_import_ticket(const std::string& ticket);
  // While set, accepted imports are answered {"error": text} (status 200).
  void refuse_imports(std::optional<std::string> text);

  [[nodiscard]] std::vector<ReaperImport> imports() const;

 private:
  SimResponse open(const SimRequest& req);
  SimResponse import(const SimRequest& req);

  CloudSim& sim_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> open_tickets_;
  std::set<std::string> import_tickets_;
  std::optional<std::string> refusal_;
  std::vector<ReaperImport> imports_;
};

}  // namespace gv::sim
