// The return leg: the newest render of each track in a song folder, zipped
// and sent to the cloud.

#include <chrono>
#include <fstream>
#include <map>

#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/reaper/reaper_request.h"
#include "agent_main/reaper/reaper_roundtrip.h"
#include "agent_main/reaper/reaper_safe_name.h"
#include "agent_main/sync/sync_download.h"
#include "common/log.h"
#include "common/text.h"
#include "device/conversions.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/zip_archive.h"

namespace gv::agent {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The track a render file belongs to (its render tag's digits, as written),
// or nothing when the file is not an accepted render.
std::optional<std::string> render_track(const std::string& file_name) {
  const std::string lower = gv::lower(file_name);
  const bool audio = ends_with(lower, ".wav") || ends_with(lower, ".flac") || ends_with(lower, ".aiff") ||
                     ends_with(lower, ".aif");
  if (!audio || lower.find("(reference)") != std::string::npos) return std::nullopt;
  // The first "[#" that digits and a "]" follow.
  for (std::size_t at = file_name.find("[#"); at != std::string::npos; at = file_name.find("[#", at + 1)) {
    const std::size_t digits = at + 2;
    std::size_t end = digits;
    while (end < file_name.size() && file_name[end] >= '0' && file_name[end] <= '9') ++end;
    if (end > digits && end < file_name.size() && file_name[end] == ']') return file_name.substr(digits, end - digits);
  }
  return std::nullopt;
}

struct Render {
  fs::path path;
  fs::file_time_type time;
};

// Newest render per track; tracks in the order the walk first met them.
std::vector<Render> pick_renders(const fs::path& folder) {
  std::vector<std::string> order;
  std::map<std::string, Render> chosen;
  walk_files(folder, [&](const fs::path& p) {
    const auto track = render_track(p.filename().string());
    if (!track) return;
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(p, ec);
    if (ec) return;
    const auto it = chosen.find(*track);
    if (it == chosen.end()) {
      order.push_back(*track);
      chosen.emplace(*track, Render{p, t});
    } else if (t > it->second.time) {
      it->second = Render{p, t};
    }
  });
  std::vector<Render> out;
  for (const std::string& track : order) out.push_back(chosen.at(track));
  return out;
}

// POSTs the archive file as the request body, streamed from disk.
Json upload(const std::string& url, const fs::path& archive) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + archive.string());
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/zip"}};
  req.body_size = static_cast<std::int64_t>(fs::file_size(archive));
  req.body_reader = [&in](char* buf, size_t cap) {
    in.read(buf, static_cast<std::streamsize>(cap));
    return static_cast<size_t>(in.gcount());
  };
  req.idle_timeout = 600s;
  const HttpResponse resp = https_fetch(req);
  return parse_json(resp.body);
}

}  // namespace

Json reaper_import(const ReaperConfig& cfg, const Json& body_in) {
  const Json& body = reaper::body_object(body_in);
  const std::string base = reaper::base_member(body, "base");
  std::string upload_base = reaper::base_member(body, "upload_base");
  if (upload_base.empty()) upload_base = base;
  const std::string ticket = reaper::text_member(body, "ticket");
  const auto pid = body.find("pid");
  const std::string name = reaper::song_name(body);
  if (upload_base.empty() || ticket.empty() || pid == body.end() || pid->is_null()) {
    return {{"error", "missing base/ticket/pid"}};
  }
  if (!trusted_base(cfg.settings, upload_base)) return {{"error", "untrusted server"}};

  const fs::path folder = cfg.root / safe_name(name);
  if (!fs::is_directory(folder)) {
    return {{"error", "No Reaper project for “" + name + "” — open it from gigvane first."}};
  }
  const std::vector<Render> renders = pick_renders(folder);
  if (renders.empty()) {
    return {{"error", "No rendered stems found — in Reaper, render “Stems (selected tracks)” first, then Re-import."}};
  }
  notify("Uploading " + std::to_string(renders.size()) + " rendered stem(s) from “" + name + "”…");

  // Built in a temporary file and streamed from there: renders of a long
  // song would weigh hundreds of megabytes in memory.
  const TempDir tmp("gigvane-reaper");
  const fs::path archive = tmp / "renders.zip";
  {
    ZipWriter zip(archive);
    for (const Render& r : renders) zip.add_file(r.path.filename().string(), r.path, ZipMethod::kDeflated);
    zip.close();
  }
  const std::string url = reaper_import_url(upload_base, ticket, reaper::text_member(body, "pid"));
  Json answer;
  try {
    answer = upload(url, archive);
  } catch (const std::exception& e) {
    // The ticket is a credential: the message shows the URL without it.
    throw std::runtime_error(scrub_url(e.what(), url));
  }

  if (answer.is_object() && answer.contains("error") && truthy(answer["error"])) {
    const Json& error = answer["error"];
    notify("Re-import failed: " + (error.is_string() ? error.get<std::string>() : json_text(error)));
  } else {
    notify("Re-imported into “" + name + "” 🎚");
  }
  return answer;
}

}  // namespace gv::agent
