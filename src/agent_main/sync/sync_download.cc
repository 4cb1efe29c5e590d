#include "agent_main/sync/sync_download.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "agent_main/sync/sync_state.h"
#include "platform/http_client.h"

namespace gv::agent {

namespace {

constexpr std::chrono::seconds kIdleTimeout{120};
// The body goes to the file in writes of this size, not one per piece the
// connection hands over (a TLS record at a time). Not larger: on the virtual
// machines measured, writes of 1 MiB into the page cache cost several times
// the kernel CPU of writes of 256 KiB for the same bytes.
constexpr size_t kWriteBytes = 256 << 10;
// Progress is published when its percentage changes, and at least this often
// in bytes when no length was announced.
constexpr std::int64_t kProgressBytes = 4 << 20;

std::runtime_error too_long(int max_seconds) {
  return std::runtime_error("download is taking too long (over " + std::to_string(max_seconds / 60) +
                            " min) — check your connection and retry");
}

}  // namespace

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string scrub_url(std::string message, std::string_view url) {
  if (url.empty()) return message;
  const std::string bare = url_without_query(url);
  for (size_t at = message.find(url); at != std::string::npos; at = message.find(url, at + bare.size())) {
    message.replace(at, url.size(), bare);
  }
  return message;
}

void download(const std::string& url, const std::filesystem::path& dest, int max_seconds) {
  StatusRecord& status = deploy_status();
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(max_seconds);

  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + dest.string());
  std::string pending;
  pending.reserve(kWriteBytes);
  const auto write_pending = [&] {
    out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    if (!out) throw std::runtime_error("cannot write " + dest.string());
    pending.clear();
  };
  std::int64_t announced = 0;
  std::int64_t got = 0;
  std::int64_t shown = -1;  // the percentage, or the bytes, last published
  bool head_seen = false;

  HttpRequest req;
  req.url = url;
  req.idle_timeout = kIdleTimeout;
  req.on_head = [&](long, std::int64_t length) {
    head_seen = true;
    announced = length > 0 ? length : 0;
    status.set({{"dl_total", announced}, {"dl_done", 0}});
  };
  req.on_data = [&](std::string_view chunk) {
    if (std::chrono::system_clock::now() > deadline) throw too_long(max_seconds);
    if (pending.size() + chunk.size() > kWriteBytes) write_pending();
    pending.append(chunk);
    got += static_cast<std::int64_t>(chunk.size());
    if (announced > 0) {
      const std::int64_t percent = 100 * got / announced;
      if (percent != shown) {
        shown = percent;
        status.set({{"dl_done", got}, {"detail", "Downloading library… " + std::to_string(percent) + "%"}});
      }
    } else if (got - shown >= kProgressBytes) {
      shown = got;
      status.set({{"dl_done", got}});
    }
    return true;
  };

  try {
    https_fetch(req);
  } catch (const HttpError& e) {
    // A body cut short after a head that announced its length is an
    // incomplete download, whatever the connection's own complaint.
    const bool cut_short = head_seen && announced > 0 && got < announced && e.kind() != "timeout" && e.status() < 300;
    if (!cut_short) throw std::runtime_error(scrub_url(e.what(), url));
  }
  write_pending();
  status.set({{"dl_done", got}});
  out.close();
  if (!out) throw std::runtime_error("cannot write " + dest.string());

  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(dest, ec));
  if (announced > 0 && (ec || size != announced)) {
    throw std::runtime_error("download incomplete (" + std::to_string(ec ? got : size) + " of " +
                             std::to_string(announced) + " bytes) — check your connection and retry");
  }
}

}  // namespace gv::agent
