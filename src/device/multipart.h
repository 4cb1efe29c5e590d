#pragma once
// Multipart form bodies for the device's upload endpoints. Values and file
// names go in as they are, without escaping; every line ends with CR LF.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gv::device {

inline constexpr std::string_view kStemBoundary = "----tarnwell7e3f";
inline constexpr std::string_view kMediaBoundary = "----tarnwellmedia7e3f";
inline constexpr std::string_view kPdfBoundary = "----tarnwellpdf7e3f";
inline constexpr std::string_view kRestoreBoundary = "----tarnwellrestore9f2a1c";

struct MultipartFile {
  std::string disposition;   // the whole Content-Disposition line, without CR LF
  std::string content_type;  // of the file
};

// The field parts followed by the head of the file part (up to and including
// the blank line before the file's bytes).
std::string multipart_head(std::string_view boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                           const MultipartFile& file);
// CR LF, "--", boundary, "--", CR LF.
std::string multipart_tail(std::string_view boundary);
// "multipart/form-data; boundary=" + boundary.
std::string multipart_content_type(std::string_view boundary);
// The head of a restore upload's body (its one part, "restore_file", up to
// the file's bytes); the body goes on with the file and multipart_tail of
// kRestoreBoundary.
std::string restore_part_head(std::string_view filename, std::string_view content_type);

}  // namespace gv::device
