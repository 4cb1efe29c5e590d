#pragma once
// The cloud's library endpoints on a CloudSim:
//
//   GET  /_gigvane/agent/revod/library.backup?ticket=T  the library archive
//   GET  /_gigvane/agent/revod/stem/<name>?ticket=T      one stem file
//   GET  /_gigvane/agent/revod/stems?ticket=T            the stems served, by name:
//                                                        {"stems": [{"name", "bytes"}]}
//   POST /_gigvane/agent/revod/ingest?ticket=T           saves a library archive
//
// Every call checks the ticket: a wrong or missing one answers 403
// {"error": "invalid ticket"}. The archive is streamed from its file, with
// Content-Length or (set_send_length(false)) without it, the body then ending
// with the connection; CloudSim::cut_next truncates it. Ingest keeps every
// body it receives in the store folder (large bodies arrive on disk, never
// whole in memory) and answers {"version": n} with n counting up from 1, or
// the error or raw answer set for it.
//
// Thread-safe; the object must outlive the simulator's use of its routes
// (it removes them when destroyed).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_sim/cloud_sim.h"

namespace gv::sim {

struct IngestedSnapshot {
  std::string version;             // the version answered
  std::filesystem::path file;      // the bytes received, kept
  std::uint64_t size = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;  // as sent
};

class CloudLibrary {
 public:
  static constexpr const char* kBackupPath = "/_gigvane/agent/revod/library.backup";
  static constexpr const char* kStemPrefix = "/_gigvane/agent/revod/stem/";
  static constexpr const char* kStemListPath = "/_gigvane/agent/revod/stems";
  static constexpr const char* kIngestPath = "/_gigvane/agent/revod/ingest";

  CloudLibrary(CloudSim& sim, std::string ticket);
  ~CloudLibrary();
  CloudLibrary(const CloudLibrary&) = delete;
  CloudLibrary& operator=(const CloudLibrary&) = delete;

  // The archive GET library.backup serves (404 until one is set).
  void set_library(std::filesystem::path archive);
  void set_send_length(bool on);
  // A stem served under its (decoded) name.
  void add_stem(const std::string& name, std::filesystem::path file);
  // Ingest answers: {"error": text} with status 200 when set.
  void set_ingest_error(std::optional<std::string> text);
  // Ingest answers exactly these bytes (status 200) when set.
  void set_ingest_raw(std::optional<std::string> body);
  // Ingest answers {"version": this JSON text} instead of the counter.
  void set_ingest_version_json(std::optional<std::string> json);

  [[nodiscard]] std::vector<IngestedSnapshot> ingested() const;
  [[nodiscard]] const std::filesystem::path& store_dir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gv::sim
