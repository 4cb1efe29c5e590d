/*
 * Puts the library endpoints on a CloudSim. The constructor routes the backup, ingest and
 * stem-list paths, and add_stem routes one exact path per stem. Every handler calls into one Impl
 * through a raw pointer. Impl keeps the archive path, the stems, the ingest answer settings and
 * the ingested snapshots under one mutex, because handlers run on the simulator's connection
 * threads while the test calls the setters. Each route registered is also recorded, so the
 * destructor can remove all of them from the simulator.
 */
#include "cloud_sim/cloud_library.h"

#include <map>
#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "platform/files.h"

namespace gv::sim {

namespace fs = std::filesystem;

// The state shared by route handlers and setters; every member below mu is read or written only
// while holding it. `routes` lists each (method, path) this object put on the simulator.
struct CloudLibrary::Impl {
  CloudSim& sim;
  std::string ticket;
  // Ingested snapshots are written here, so they last exactly as long as the CloudLibrary.
  TempDir store{"gigvane-cloud-library"};
  mutable std::mutex mu;
  std::optional<fs::path> library;
  bool send_length = true;
  std::map<std::string, fs::path> stems;
  std::optional<std::string> ingest_error;
  std::optional<std::string> ingest_raw;
  std::optional<std::string> ingest_version_json;
  std::vector<IngestedSnapshot> ingested;
  std::vector<std::pair<std::string, std::string>> routes;

  Impl(CloudSim& s, std::string t) : sim(s), ticket(std::move(t)) {}

  // An absent ticket gives nullopt, which never equals the stored ticket, so a missing ticket is
  // refused just like a wrong one.
  bool ticket_ok(const SimRequest& req) const { return req.query_param("ticket") == ticket; }
  static SimResponse refused() { return SimResponse::json(R"({"error": "invalid ticket"})", 403); }

  // Returns the archive by path rather than by bytes, so the simulator streams it from disk. It
  // has no Content-Length when set_send_length(false) was called.
  SimResponse backup(const SimRequest& req) {
    if (!ticket_ok(req)) return refused();
    std::lock_guard lock(mu);
    if (!library) return SimResponse::json(R"({"error": "no library"})", 404);
    SimResponse r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.file = *library;
    r.no_length = !send_length;
    return r;
  }

  // Works out the stem name by percent-decoding the path after the prefix. For example,
  // ".../stem/Song%201.wav" is read as the query "n=Song%201.wav" and gives "Song 1.wav", the key
  // add_stem stored.
  SimResponse stem(const SimRequest& req) {
    if (!ticket_ok(req)) return refused();
    std::string name;
    {
      // The path is percent-encoded; query_param's decoder does the same job.
      SimRequest probe;
      // This route is only reached through paths add_stem built, and each of those starts with
      // kStemPrefix, so cutting off its length leaves the encoded name.
      probe.query = "n=" + req.path.substr(std::string(kStemPrefix).size());
      name = probe.query_param("n").value_or("");
    }
    std::lock_guard lock(mu);
    const auto it = stems.find(name);
    if (it == stems.end()) return SimResponse::json(R"({"error": "no such stem"})", 404);
    SimResponse r;
    r.headers.emplace_back("Content-Type", "audio/wave");
    r.file = it->second;
    return r;
  }

  // {"stems": [{"name": .., "bytes": ..}, ..]}, by name.
  SimResponse stem_list(const SimRequest& req) {
    if (!ticket_ok(req)) return refused();
    std::lock_guard lock(mu);
    Json list = Json::array();
    for (const auto& [name, file] : stems) {
      std::error_code ec;
      const auto bytes = fs::file_size(file, ec);
      list.push_back(Json{{"name", name}, {"bytes", ec ? 0 : bytes}});
    }
    return SimResponse::json(json_text(Json{{"stems", list}}));
  }

  // Keeps every accepted upload as snapshot-N.backup, with N being one more than the count kept so
  // far. A spooled body is moved into the store, and an in-memory body is written there. The
  // snapshot is recorded before the answer is chosen, so raw and error answers still keep the
  // upload. Only a failed move (500) records nothing. Raw bytes win over the error text, which
  // wins over the version answer.
  SimResponse ingest(const SimRequest& req) {
    if (!ticket_ok(req)) return refused();
    std::lock_guard lock(mu);
    IngestedSnapshot snap;
    snap.file = store.path() / ("snapshot-" + std::to_string(ingested.size() + 1) + ".backup");
    if (req.body_file) {
      std::error_code ec;
      replace_file(*req.body_file, snap.file, ec);
      if (ec) return SimResponse::json(R"({"error": "cannot keep the upload"})", 500);
    } else {
      write_file(snap.file, req.body);
    }
    std::error_code ec;
    snap.size = fs::file_size(snap.file, ec);
    snap.content_type = req.header("content-type");
    snap.content_length = req.header("content-length");
    const std::string number = std::to_string(ingested.size() + 1);
    // The recorded version is the same text the answer carries: the set JSON text, or else the
    // counter, e.g. "1" for the first upload.
    snap.version = ingest_version_json.value_or(number);
    ingested.push_back(snap);
    if (ingest_raw) return SimResponse::text(200, *ingest_raw, "application/json");
    if (ingest_error) return SimResponse::json(json_text(Json{{"error", *ingest_error}}));
    // The version JSON is spliced in unescaped, so it must already be JSON text: setting "\"v2\""
    // answers {"version": "v2"}.
    return SimResponse::json(R"({"version": )" + ingest_version_json.value_or(number) + "}");
  }
};

// The handlers capture the Impl pointer, which stays valid for the object's lifetime because impl_
// is never reset or replaced.
CloudLibrary::CloudLibrary(CloudSim& sim, std::string ticket) : impl_(std::make_unique<Impl>(sim, std::move(ticket))) {
  Impl* impl = impl_.get();
  sim.route("GET", kBackupPath, [impl](const SimRequest& r) { return impl->backup(r); });
  sim.route("POST", kIngestPath, [impl](const SimRequest& r) { return impl->ingest(r); });
  sim.route("GET", kStemListPath, [impl](const SimRequest& r) { return impl->stem_list(r); });
  impl->routes = {{"GET", kBackupPath}, {"POST", kIngestPath}, {"GET", kStemListPath}};
}

// Unroutes every path recorded, including each stem route; a path recorded twice is erased twice,
// and the second erase finds nothing.
CloudLibrary::~CloudLibrary() {
  for (const auto& [method, path] : impl_->routes) impl_->sim.unroute(method, path);
}

void CloudLibrary::set_library(fs::path archive) {
  std::lock_guard lock(impl_->mu);
  impl_->library = std::move(archive);
}

void CloudLibrary::set_send_length(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->send_length = on;
}

// Adding a name that is already present replaces its file, and the same route is set again.
void CloudLibrary::add_stem(const std::string& name, fs::path file) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stems[name] = std::move(file);
  }
  // Routes are exact paths: one per stem, under its percent-encoded name.
  const std::string path = std::string(kStemPrefix) + percent_encode(name);
  Impl* impl = impl_.get();
  impl_->sim.route("GET", path, [impl](const SimRequest& r) { return impl->stem(r); });
  std::lock_guard lock(impl_->mu);
  impl_->routes.emplace_back("GET", path);
}

void CloudLibrary::set_ingest_error(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mu);
  impl_->ingest_error = std::move(text);
}

void CloudLibrary::set_ingest_raw(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  impl_->ingest_raw = std::move(body);
}

void CloudLibrary::set_ingest_version_json(std::optional<std::string> json) {
  std::lock_guard lock(impl_->mu);
  impl_->ingest_version_json = std::move(json);
}

std::vector<IngestedSnapshot> CloudLibrary::ingested() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ingested;
}

// The reference stays valid only while this CloudLibrary exists, since the TempDir it points into
// belongs to Impl.
const fs::path& CloudLibrary::store_dir() const { return impl_->store.path(); }

}  // namespace gv::sim
