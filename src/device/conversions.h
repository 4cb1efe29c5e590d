#pragma once
// Value conversions used by the GraphQL operations and the tracks column
// table. Values are JSON-shaped, as they come from a plan or a database row.
// A conversion that fails gives std::nullopt; callers decide whether that
// fails an operation or drops a column.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace gv::device {

// Integer of x: integers unchanged, booleans 0/1, fractional numbers
// truncated toward zero, text holding an integer (sign and surrounding blanks
// allowed). Anything else (null, "1.5", lists, NaN) fails.
[[nodiscard]] std::optional<long long> int_of(const Json& v);

// Text form for set_config: null "", text unchanged, integers in decimal,
// booleans "True"/"False", fractional numbers in their shortest round-trip
// form with ".0" on whole values; lists and maps as their JSON text.
[[nodiscard]] std::string text_form(const Json& v);

// txt: text (or binary) as UTF-8 with every invalid sequence replaced by
// U+FFFD; any other value unchanged.
[[nodiscard]] Json txt(const Json& v);

// as_bool: false for null and ""; otherwise the integer of the value (see
// int_of) is non-zero. Fails (nullopt) when the value has no integer.
[[nodiscard]] std::optional<bool> as_bool(const Json& v);

// as_boolarr: a list is copied; text is parsed as JSON and the parsed value
// used unchanged whatever its type; anything else, or text that does not
// parse, gives nothing (nullopt).
[[nodiscard]] std::optional<Json> as_boolarr(const Json& v);

// Wire id of an integer or integer text; nullopt when there is no integer.
[[nodiscard]] std::optional<std::string> wire_id(const Json& v);

// UTF-8 text with invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string utf8_sanitize(std::string_view bytes);

// Latin-1 bytes as UTF-8 text (one character per byte; never fails).
[[nodiscard]] std::string latin1_to_utf8(std::string_view bytes);

// Reply bodies: UTF-8 when the bytes are valid UTF-8, else Latin-1.
[[nodiscard]] std::string decode_reply_text(std::string_view bytes);

// Printable excerpt of raw bytes for messages: printable ASCII unchanged,
// backslash doubled, \r \n \t as escapes, other bytes as \xNN.
[[nodiscard]] std::string escaped_excerpt(std::string_view bytes, size_t max_bytes = 120);

}  // namespace gv::device
