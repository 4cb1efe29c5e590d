#pragma once
// The simulator's small text scanners: the few fixed shapes of text it has to
// recognise (a fault's count suffix, a transfer token's time stamp, the root
// field and the updateTrack document of GraphQL, a restored file's name),
// each read by hand in one pass instead of by a regular expression.
//
// Pure functions of their argument: safe from any thread, never throw.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gv::sim {

// The count and skip suffix that ends a fault's text: "x<count>" (the count
// may be negative), then "+<skip>", then "%<every>", each optional, digits
// 0-9. It is the longest tail of the text that has this shape, so it is empty
// when the text ends in none of them.
struct FaultSuffix {
  size_t length = 0;  // characters of the text it takes
  std::optional<std::string> times, skip, every;
};
[[nodiscard]] FaultSuffix fault_suffix(std::string_view text);

// Exactly "YYYY-MM-DDThh:mm:ss.000Z" with a digit wherever a letter stands
// (the values themselves are not checked).
[[nodiscard]] bool is_utc_stamp(std::string_view text);

// The first name that follows a '{' and optional white space in a GraphQL
// document: a letter or '_', then letters, digits and '_'. Empty when no '{'
// is followed so.
[[nodiscard]] std::string gql_root_field(std::string_view document);

// The text between the braces of "input: {...}" in a document of the one
// form the device's clients send for updateTrack:
//   mutation($id: ID!, $a: T, ...){ updateTrack(id: $id, input: {a: $a, ...}) }
// (each declaration ", $name: Type" with a type of letters, '[', ']' and '!';
// each input "name: $name" with names of a-z and '_', separated by ", " or by
// nothing). Nothing when the document has another form.
[[nodiscard]] std::optional<std::string> update_track_inputs(std::string_view document);

// The "field: $variable" pairs of an input list, left to right, each as long
// as its names run (a-z and '_'); text between them is skipped.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> input_bindings(std::string_view inputs);

// A restored data file's name split at its one '_' and one '.': "<a>_<b>.wav"
// or "<a>_<b>.json" (the extension in any case), <a> and <b> made of letters,
// digits, '+', '/' and '='. Nothing for any other name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_track_file(std::string_view name);

// "<a>.<ext>": <a> as above, the extension letters and digits. Nothing for
// any other name.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_media_file(std::string_view name);

}  // namespace gv::sim
