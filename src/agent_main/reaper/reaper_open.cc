// The outbound leg: a song's Reaper project from the cloud, unpacked into
// its song folder and opened.

#include <chrono>
#include <fstream>

#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/reaper/reaper_request.h"
#include "agent_main/reaper/reaper_roundtrip.h"
#include "agent_main/reaper/reaper_safe_name.h"
#include "agent_main/sync/sync_download.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/http_client.h"
#include "platform/zip_archive.h"

namespace gv::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The project download: no byte for 120 s, or more than an hour in all,
// fails it; so does a body shorter than its announced length.
void download_to(const std::string& url, const fs::path& dest) {
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + dest.string());
  std::int64_t announced = -1;
  std::uint64_t received = 0;
  HttpRequest req;
  req.url = url;
  req.idle_timeout = 120s;
  req.deadline = std::chrono::steady_clock::now() + 3600s;
  req.on_head = [&](long, std::int64_t length) { announced = length; };
  req.on_data = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) throw std::runtime_error("cannot write " + dest.string());
    received += chunk.size();
    return true;
  };
  https_fetch(req);
  out.close();
  if (!out) throw std::runtime_error("cannot write " + dest.string());
  if (announced >= 0 && received != static_cast<std::uint64_t>(announced)) {
    throw std::runtime_error("download incomplete (" + std::to_string(received) + " of " +
                             std::to_string(announced) + " bytes) — check your connection and retry");
  }
}

bool is_project_file(const fs::path& p) {
  return lower(p.extension().string()) == ".rpp";
}

}  // namespace

std::optional<fs::path> unpack_project(const fs::path& archive, const fs::path& folder) {
  // A member landing on the download, or below it, would overwrite the
  // archive while it is being read: such members are left out.
  const fs::path own = archive.filename();
  ZipReader(archive).extract_all_cleaned(folder, [&own](const fs::path& rel) { return *rel.begin() == own; });
  fs::remove(archive);

  std::optional<fs::path> project;
  walk_files(folder, [&](const fs::path& p) {
    if (!project && is_project_file(p)) project = p;
  });
  return project;
}

Json reaper_open(const ReaperConfig& cfg, const Json& body_in) {
  const Json& body = reaper::body_object(body_in);
  const std::string base = reaper::base_member(body, "base");
  const std::string ticket = reaper::text_member(body, "ticket");
  const std::string name = reaper::song_name(body);
  if (base.empty() || ticket.empty()) return {{"error", "missing base/ticket"}};
  if (!trusted_base(cfg.settings, base)) return {{"error", "untrusted server"}};

  notify("Downloading “" + name + "” for Reaper…");
  const fs::path folder = fs::absolute(cfg.root / safe_name(name));
  fs::create_directories(folder);

  // A partial download is removed; a complete archive that cannot be
  // unpacked stays, for a look at what came.
  const fs::path archive = folder / "_project.zip";
  const std::string url = reaper_zip_url(base, ticket);
  try {
    download_to(url, archive);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(archive, ec);
    // The ticket is a credential: the message shows the URL without it.
    throw std::runtime_error(scrub_url(e.what(), url));
  }
  const std::optional<fs::path> project = unpack_project(archive, folder);
  if (!project) {
    notify("Couldn't open “" + name + "” — no Reaper project found");
    return {{"error", "no .rpp found in project"}};
  }
  if (cfg.launch) {
    if (const std::optional<std::string> failure = cfg.launch(*project)) {
      const std::string text = "Couldn't open “" + name + "” in Reaper: " + *failure + ".";
      notify(text);
      throw std::runtime_error(text);
    }
  }
  notify("Opened “" + name + "” in Reaper 🎚");
  return {{"ok", true}, {"folder", folder.string()}};
}

}  // namespace gv::agent
