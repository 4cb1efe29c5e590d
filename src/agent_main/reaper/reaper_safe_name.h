#pragma once
// Safe names: a song title or a cloud file name turned into one harmless
// folder or file name component.

#include <string>
#include <string_view>

namespace gv::agent {

// Keeps only Unicode letters and numeric characters (any script), spaces,
// "-" and "_" of `name` ("song" when empty), trims spaces at both ends and
// gives "song" when nothing is left. So "AC/DC: Live!" becomes "ACDC Live"
// and "../../x" becomes "x": the result never holds a path separator, never
// is "." or "..". Invalid UTF-8 bytes are dropped. It is at most 200 bytes,
// so that it always fits a file system's name limit: a longer result is cut
// (on a character boundary, trailing spaces trimmed) to 187 bytes and gets
// "-" and the first 12 hex digits of the SHA-256 of the whole result, so two
// long names that differ anywhere stay apart and a name always gives the
// same result.
[[nodiscard]] std::string safe_name(std::string_view name);

}  // namespace gv::agent
