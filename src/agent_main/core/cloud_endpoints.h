#pragma once
// The cloud service's endpoints as the agent calls them. A base or upload
// base comes from the web editor's request (no trailing "/") and must pass
// trusted_base() before any URL is built from it. Tickets, project ids and
// stem names are percent-encoded (letters, digits and "_.-~/" kept).

#include <string>
#include <string_view>

#include "agent_main/core/core_settings.h"

namespace gv::agent {

// True when the URL's host name, lower-cased, is the host name of one of
// ALLOWED_ORIGINS. Scheme, port and path are not considered; a URL whose
// host cannot be read is untrusted.
[[nodiscard]] bool trusted_base(const Settings& s, std::string_view url);

// The host name of an absolute URL, lower-cased; empty when it cannot be read.
[[nodiscard]] std::string url_host(std::string_view url);

// base + "/_gigvane/agent/reaper.zip?ticket=" + T
[[nodiscard]] std::string reaper_zip_url(std::string_view base, std::string_view ticket);
// upload base + "/_gigvane/agent/reaper.import?ticket=" + T + "&pid=" + P
[[nodiscard]] std::string reaper_import_url(std::string_view upload_base, std::string_view ticket,
                                            long long project_id);
// The same with the project id already in its text form.
[[nodiscard]] std::string reaper_import_url(std::string_view upload_base, std::string_view ticket,
                                            std::string_view project_id);
// base + "/_gigvane/agent/revod/library.backup?ticket=" + T
[[nodiscard]] std::string library_backup_url(std::string_view base, std::string_view ticket);
// base + "/_gigvane/agent/revod/stem/" + N + "?ticket=" + T
[[nodiscard]] std::string stem_url(std::string_view base, std::string_view stem_name,
                                   std::string_view ticket);
// base + "/_gigvane/agent/revod/stems?ticket=" + T: the cloud library's stems,
// {"stems": [{"name": N, "bytes": size}, ...]}
[[nodiscard]] std::string stem_list_url(std::string_view base, std::string_view ticket);
// upload base + "/_gigvane/agent/revod/ingest?ticket=" + T
[[nodiscard]] std::string ingest_url(std::string_view upload_base, std::string_view ticket);

// The payload's `url` from UPDATE_URL's answer made absolute: a path beginning
// with "/" is joined to the main site's origin; anything else is returned as is.
[[nodiscard]] std::string main_site_url(const Settings& s, std::string_view url_or_path);

}  // namespace gv::agent
