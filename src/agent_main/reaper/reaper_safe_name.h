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
// is "." or "..". It is cut to at most 200 bytes (on a character boundary)
// so that it always fits a file system's name limit. Invalid UTF-8 bytes
// are dropped.
[[nodiscard]] std::string safe_name(std::string_view name);

}  // namespace gv::agent
