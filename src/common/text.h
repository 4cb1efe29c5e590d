#pragma once
// Small text helpers shared by every component.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace gv {

// The text with its ASCII letters lowered; every other byte (UTF-8
// sequences included) unchanged, whatever the process's locale.
std::string lower(std::string_view s);

// What trim() removes by default: space, tab, CR, LF, form feed, vertical tab.
inline constexpr std::string_view kBlanks = " \t\r\n\f\v";
// s without its leading and trailing characters found in `chars`. A view
// into s: keep s alive while the result is used.
std::string_view trim(std::string_view s, std::string_view chars = kBlanks);

// Percent-encodes UTF-8 text, keeping ASCII letters, digits and "_.-~/".
std::string percent_encode(std::string_view s);

// Standard Base64 with "=" fill.
std::string base64_encode(std::string_view bytes);
// Decodes standard Base64; throws std::invalid_argument on bad input.
std::string base64_decode(std::string_view text);

// Wire id of a device record: Base64 of the id's decimal text. b64id(0) is "MA==".
std::string b64id(long long id);

// Version key: the version split at "."; all-digit pieces become numbers,
// the rest are dropped. Keys compare element by element, a prefix being smaller.
using VersionKey = std::vector<long long>;
VersionKey vtuple(std::string_view version);
inline bool version_newer(std::string_view a, std::string_view b) { return vtuple(a) > vtuple(b); }

}  // namespace gv
