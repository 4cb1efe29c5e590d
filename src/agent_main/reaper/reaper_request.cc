/*
 * Reads members of a Reaper request body. Absent or null members become "", other values go
 * through device::text_form, base URLs lose their trailing slashes, and the song name falls back
 * to "song".
 */
#include "agent_main/reaper/reaper_request.h"

#include <stdexcept>

#include "device/conversions.h"

namespace gv::agent::reaper {

const Json& body_object(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("the request body is not a JSON object");
  return body;
}

std::string text_member(const Json& body, const char* name) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  return device::text_form(*it);
}

std::string base_member(const Json& body, const char* name) {
  std::string base = text_member(body, name);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string song_name(const Json& body) {
  std::string name = text_member(body, "name");
  return name.empty() ? std::string("song") : name;
}

}  // namespace gv::agent::reaper
