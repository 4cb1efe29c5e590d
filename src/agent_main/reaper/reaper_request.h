#pragma once
// Reading the members of a Reaper request body.

#include <string>

#include "common/json.h"

namespace gv::agent::reaper {

// The request body as an object; throws std::invalid_argument when it is
// another JSON value.
const Json& body_object(const Json& body);

// A text member: the text, or "" when absent or null; other values as their
// text form (a number as its digits).
std::string text_member(const Json& body, const char* name);

// A base URL member without its trailing "/" characters.
std::string base_member(const Json& body, const char* name);

// The song's display name: the `name` member, "song" when empty or absent.
std::string song_name(const Json& body);

}  // namespace gv::agent::reaper
