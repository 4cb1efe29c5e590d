#pragma once
// The cloud downloader `_download`: streams one cloud URL into a file, with an
// idle timeout per step, a wall-clock deadline for the whole transfer, progress
// in the deploy status record and a check that the announced length arrived.

#include <filesystem>
#include <string>
#include <string_view>

namespace gv::agent {

// Downloads `url` into `dest` (created or truncated). Writes `dl_total`,
// `dl_done` and, when a length was announced, `detail` ("Downloading
// library… %d%%") of the deploy status record, whoever calls it. Throws
// std::runtime_error with a message for the user:
//   "download is taking too long (over %d min) — check your connection and retry"
//   "download incomplete (%d of %d bytes) — check your connection and retry"
//   the HTTP client's message, with the URL's query (the ticket) left out.
// `dest` keeps whatever arrived; the caller removes it.
void download(const std::string& url, const std::filesystem::path& dest, int max_seconds = 3600);

// The URL without its query and fragment: how cloud URLs appear in messages
// and log lines, so a ticket never does.
[[nodiscard]] std::string url_without_query(std::string_view url);

// `message` with every occurrence of `url` replaced by url_without_query(url).
[[nodiscard]] std::string scrub_url(std::string message, std::string_view url);

}  // namespace gv::agent
