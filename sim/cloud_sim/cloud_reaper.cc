/*
 * Puts the Reaper endpoints on a CloudSim with one-time tickets. An open ticket carries the
 * archive bytes its GET returns, and an import ticket admits one POST. Each accepted import is
 * unpacked and kept as a ReaperImport, holding the members read by ZipReader and the deflate flags
 * read by libzip. mu_ guards the tickets, the refusal text and the import list, since the handlers
 * run on connection threads.
 */
#include "cloud_sim/cloud_reaper.h"

#include <zip.h>

#include "common/json.h"
#include "platform/files.h"
#include "platform/zip_archive.h"

namespace gv::sim {

namespace {

constexpr const char* kZipPath = "/_gigvane/agent/reaper.zip";
constexpr const char* kImportPath = "/_gigvane/agent/reaper.import";

SimResponse refused_ticket() { return SimResponse::json(R"({"error": "invalid or expired ticket"})", 403); }

// Whether each member of the archive is deflated, read with libzip itself.
std::vector<bool> deflated_members(const std::filesystem::path& zip) {
  std::vector<bool> out;
  int err = 0;
  zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    out.push_back(zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
                  (st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method == ZIP_CM_DEFLATE);
  }
  zip_discard(za);
  return out;
}

}  // namespace

// The handlers capture `this`; the destructor removes both routes.
CloudReaper::CloudReaper(CloudSim& sim) : sim_(sim) {
  sim_.route("GET", kZipPath, [this](const SimRequest& r) { return open(r); });
  sim_.route("POST", kImportPath, [this](const SimRequest& r) { return import(r); });
}

CloudReaper::~CloudReaper() {
  sim_.unroute("GET", kZipPath);
  sim_.unroute("POST", kImportPath);
}

// The same ticket may be issued more than once; each GET takes the earliest unspent one, so the
// archives are handed out in issue order.
void CloudReaper::issue_open_ticket(const std::string& ticket, std::string zip_bytes) {
  std::lock_guard lock(mu_);
  open_tickets_.emplace_back(ticket, std::move(zip_bytes));
}

// A set: issuing a ticket twice still admits only one import.
void CloudReaper::issue_import_ticket(const std::string& ticket) {
  std::lock_guard lock(mu_);
  import_tickets_.insert(ticket);
}

void CloudReaper::refuse_imports(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(text);
}

std::vector<ReaperImport> CloudReaper::imports() const {
  std::lock_guard lock(mu_);
  return imports_;
}

// Moves the bytes out before erasing the entry, and returns at once because erase invalidates the
// iterator.
SimResponse CloudReaper::open(const SimRequest& req) {
  const std::string ticket = req.query_param("ticket").value_or("");
  std::lock_guard lock(mu_);
  for (auto it = open_tickets_.begin(); it != open_tickets_.end(); ++it) {
    if (it->first != ticket) continue;
    SimResponse r = SimResponse::text(200, std::move(it->second), "application/zip");
    open_tickets_.erase(it);
    return r;
  }
  return refused_ticket();
}

// Reads the body from the spool file when it arrived on disk.
SimResponse CloudReaper::import(const SimRequest& req) {
  ReaperImport got;
  got.ticket = req.query_param("ticket").value_or("");
  got.pid = req.query_param("pid").value_or("");
  got.content_type = req.header("content-type").value_or("");
  got.body = req.body_file ? read_file(*req.body_file) : req.body;
  {
    std::lock_guard lock(mu_);
    // The ticket is spent before the content type and archive checks, so a 415 or 400 answer uses
    // it up as well.
    if (import_tickets_.erase(got.ticket) == 0) return refused_ticket();
  }
  if (got.content_type != "application/zip") {
    return SimResponse::json(R"({"error": "expected application/zip"})", 415);
  }
  Json names = Json::array();
  // Any failure to create the temporary file, write it, or read it as a ZIP archive is answered
  // with 400, and nothing is recorded.
  try {
    const TempDir tmp("gigvane-cloud-reaper");
    const std::filesystem::path file = tmp / "import.zip";
    write_file(file, got.body);
    const ZipReader zip(file);
    for (const std::string& name : zip.names()) {
      got.members.emplace_back(name, zip.read(name));
      names.push_back(name);
    }
    got.deflated = deflated_members(file);
  } catch (const std::exception&) {
    return SimResponse::json(R"({"error": "not a zip archive"})", 400);
  }
  std::lock_guard lock(mu_);
  // Recorded before the refusal check, so refused imports still appear in imports().
  imports_.push_back(got);
  if (refusal_) return SimResponse::json(dump_json(Json{{"error", *refusal_}}));
  return SimResponse::json(dump_json(Json{{"ok", true}, {"pid", got.pid}, {"imported", names}}));
}

}  // namespace gv::sim
