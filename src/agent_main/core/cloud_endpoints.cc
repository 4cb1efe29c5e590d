/*
 * Reads the host name out of a URL and compares it with the allowed origins, and builds each cloud
 * endpoint by joining a base to a fixed path with the ticket and other values percent-encoded.
 * url_host is the only parser here. trusted_base runs it on both the request's base and each
 * configured origin, so both sides are read by the same rules. The builders copy the base
 * unchanged, so they rely on it having passed trusted_base first.
 */
#include "agent_main/core/cloud_endpoints.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace gv::agent {

namespace {

// A scheme here is a letter followed by letters, digits, "+", "-" or "."; "https" passes, "1x"
// fails, and "example.com" also passes, so "example.com:80/x" ends up rejected because no "//"
// follows.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string url_host(std::string_view url) {
  // Spaces and control characters never belong in a URL; a URL holding one
  // is not read at all rather than read one of several ways.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return {};
  }
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && is_scheme(url.substr(0, colon))) url.remove_prefix(colon + 1);
  // Without "//" there is no authority part, so relative paths and a bare "host:port" give an
  // empty, unreadable host.
  if (url.substr(0, 2) != "//") return {};
  url.remove_prefix(2);
  std::string_view netloc = url.substr(0, url.find_first_of("/?#"));
  // The last "@" ends the user part, so "a@b@host" leaves "host".
  const size_t at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  // A bracketed IPv6 literal gives the text inside the brackets: "[::1]:8080" yields "::1"; an
  // opening bracket with no closing one is unreadable.
  if (!netloc.empty() && netloc.front() == '[') {
    const size_t close = netloc.find(']');
    if (close == std::string_view::npos) return {};
    return lower(netloc.substr(1, close - 1));
  }
  // A closing bracket with no opening one is treated as unreadable.
  if (netloc.find(']') != std::string_view::npos) return {};
  return lower(netloc.substr(0, netloc.find(':')));
}

bool trusted_base(const Settings& s, std::string_view url) {
  const std::string host = url_host(url);
  // An empty host never counts as trusted, even if an origin also reads as empty.
  if (host.empty()) return false;
  return std::any_of(s.allowed_origins.begin(), s.allowed_origins.end(),
                     [&](const std::string& origin) { return url_host(origin) == host; });
}

std::string reaper_zip_url(std::string_view base, std::string_view ticket) {
  return std::string(base) + "/_gigvane/agent/reaper.zip?ticket=" + percent_encode(ticket);
}

std::string reaper_import_url(std::string_view upload_base, std::string_view ticket,
                              long long project_id) {
  // The numeric id goes through std::to_string and then the text overload, so both forms encode it
  // the same way.
  return reaper_import_url(upload_base, ticket, std::to_string(project_id));
}

std::string reaper_import_url(std::string_view upload_base, std::string_view ticket,
                              std::string_view project_id) {
  return std::string(upload_base) + "/_gigvane/agent/reaper.import?ticket=" + percent_encode(ticket) +
         "&pid=" + percent_encode(project_id);
}

std::string library_backup_url(std::string_view base, std::string_view ticket) {
  return std::string(base) + "/_gigvane/agent/revod/library.backup?ticket=" + percent_encode(ticket);
}

std::string stem_url(std::string_view base, std::string_view stem_name, std::string_view ticket) {
  return std::string(base) + "/_gigvane/agent/revod/stem/" + percent_encode(stem_name) +
         "?ticket=" + percent_encode(ticket);
}

std::string stem_list_url(std::string_view base, std::string_view ticket) {
  return std::string(base) + "/_gigvane/agent/revod/stems?ticket=" + percent_encode(ticket);
}

std::string ingest_url(std::string_view upload_base, std::string_view ticket) {
  return std::string(upload_base) + "/_gigvane/agent/revod/ingest?ticket=" + percent_encode(ticket);
}

std::string main_site_url(const Settings& s, std::string_view url_or_path) {
  // A leading "/" is joined to main_site(), so "/dl/x" becomes main_site() + "/dl/x"; an empty
  // string or an absolute URL is returned as is.
  if (!url_or_path.empty() && url_or_path.front() == '/') return s.main_site() + std::string(url_or_path);
  return std::string(url_or_path);
}

}  // namespace gv::agent
