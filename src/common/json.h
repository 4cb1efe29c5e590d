#pragma once
// The one JSON type of the agent, and the text form every answer uses.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gv {

// Members keep insertion order, so records written in table order stay in it.
using Json = nlohmann::ordered_json;

// The agent's JSON text: ASCII only (everything else as \uXXXX escapes, lower
// case hex, surrogate pairs above U+FFFF), ", " between items, ": " after keys,
// floats in their shortest round-trip form with a ".0" on whole values
// (1.0, 0.1, 1e-05, 1e+16), non-finite floats as NaN/Infinity/-Infinity.
// Invalid UTF-8 bytes in strings are written as U+FFFD. Never throws.
std::string json_text(const Json& value);

// Appends the float's text as above.
void append_float_text(std::string& out, double v);

// Python-style truth of a value: false for null, false, zero, empty text and
// empty lists or maps; true otherwise.
[[nodiscard]] bool truthy(const Json& v);

// The text of an object's member; empty when `obj` is not an object or the
// member is missing or not text.
[[nodiscard]] std::string text_member(const Json& obj, const char* name);

// The agent's failure answer: {"error": message}.
[[nodiscard]] Json error_record(std::string_view message);

// Parses UTF-8 JSON text. Throws nlohmann::json::parse_error on bad input.
Json parse_json(std::string_view text);

// Whether the text is one JSON value (what parse_json would take). Never throws.
[[nodiscard]] bool is_json(std::string_view text);

// The JSON library's own text of a value (its dump()): compact when `indent`
// is negative, else one member per line indented by `indent` spaces; non-ASCII
// as \uXXXX escapes with `ensure_ascii`. Invalid UTF-8 in a string throws
// nlohmann::json::type_error unless `on_bad_utf8` says otherwise. This, and
// not dump() itself, is what the code calls, so that the library's serializer
// is compiled once (here) instead of in every file that writes JSON text.
[[nodiscard]] std::string dump_json(const Json& value, int indent = -1, bool ensure_ascii = false,
                                    Json::error_handler_t on_bad_utf8 = Json::error_handler_t::strict);

}  // namespace gv
