/*
 * Answers the stem-list request. It checks that the body has a base and a ticket, refuses a base
 * whose host is not among the allowed origins, and fetches the cloud's list with one GET. From
 * that list it keeps only the entries that have a text name, each with a numeric byte count. A
 * failed fetch and a malformed answer both come back as one error record, with the URL passed
 * through scrub_url.
 */
#include "agent_main/apply/apply_stems.h"

#include <chrono>
#include <exception>

#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/sync/sync_download.h"
#include "agent_main/sync/sync_state.h"
#include "platform/http_client.h"

namespace gv::agent {

namespace {

// This is the idle time limit given to the one GET that lists the stems.
constexpr std::chrono::seconds kListTimeout{20};

}  // namespace

Json revod_stems(const Settings& settings, const Json& body) {
  const std::string base = without_trailing_slashes(text_member(body, "base"));
  const std::string ticket = text_member(body, "ticket");
  if (base.empty() || ticket.empty()) return error_record("missing base/ticket for stem download");
  // The trust check comes before any URL is built, so the ticket is only ever sent to a host named
  // in the allowed origins.
  if (!trusted_base(settings, base)) return error_record("untrusted server");
  const std::string url = stem_list_url(base, ticket);
  try {
    const Json answer = parse_json(https_get(url, kListTimeout).body);
    Json stems = Json::array();
    const Json list = answer.is_object() ? answer.value("stems", Json()) : Json();
    // Throwing here sends a malformed answer through the same catch as a network failure, so the
    // user sees one kind of error.
    if (!list.is_array()) throw std::runtime_error("the cloud's answer holds no list of stems");
    for (const Json& s : list) {
      // Entries that are not objects, or whose name is missing or not text, are skipped silently
      // rather than failing the whole list.
      if (!s.is_object() || !s.contains("name") || !s["name"].is_string()) continue;
      const Json bytes = s.value("bytes", Json(0));
      // A missing or non-numeric byte count becomes 0; for example {"name": "a.wav", "bytes":
      // "12"} is listed with bytes 0.
      stems.push_back(Json{{"name", s["name"]}, {"bytes", bytes.is_number() ? bytes : Json(0)}});
    }
    return Json{{"ok", true}, {"stems", std::move(stems)}};
  } catch (const std::exception& e) {
    return error_record("The cloud library's stems could not be listed — " + scrub_url(e.what(), url));
  }
}

}  // namespace gv::agent
