#pragma once
// Reply parsing for the device's HTTP/1.1 answers, kept apart from the
// sockets so that it can be fed bytes directly (tests, fuzzing).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gv::device {

// One reply of REvodDevice::http: status (0 when no status line arrived),
// body (every byte after the blank line, not cut to the declared length) and
// complete (no length declared, or the body holds at least that many bytes).
struct HttpReply {
  int status = 0;
  std::string body;
  bool complete = false;
};

// Collects the bytes of one reply read by REvodDevice::http.
//
// feed() appends what one read returned and says whether reading may stop:
// the head is complete, a Content-Length is known and the body holds at least
// that many bytes. It also says stop when the reply outgrows its bounds (a
// head without a blank line within kMaxHead bytes, or kMaxReply bytes in all);
// the reply is then judged on what was kept. finish() splits the buffer.
class HttpReplyReader {
 public:
  static constexpr size_t kMaxHead = 1 << 20;
  static constexpr size_t kMaxReply = size_t{1} << 30;
  static constexpr size_t kMaxReserve = size_t{64} << 20;

  // True when reading may stop.
  bool feed(std::string_view bytes);
  [[nodiscard]] bool head_complete() const { return head_end_ != std::string::npos; }
  [[nodiscard]] std::optional<long long> content_length() const { return length_; }
  [[nodiscard]] size_t size() const { return buf_.size() + body_.size(); }

  // The head (status line and header lines, without the blank line) goes to
  // `head`; throws MalformedReplyError when the head is not empty and its
  // status is not an integer.
  HttpReply finish(std::string& head);

 private:
  std::string buf_;   // the bytes until the head is complete, then the head alone
  std::string body_;  // the bytes after the blank line
  size_t head_end_ = std::string::npos;  // index of the blank line's CR LF CR LF
  size_t scan_from_ = 0;                 // where the search for it resumes
  std::optional<long long> length_;
  bool overflow_ = false;
};

// The status of a head: the integer between the first space and the next
// space (or the end of the status line). Empty head gives 0; a head without
// an integer there throws MalformedReplyError.
int parse_status(std::string_view head);

// Same, but 0 instead of a failure (stream's rule).
int parse_status_or_zero(std::string_view head) noexcept;

// The "content-length" of a head: the last line whose lower-cased text begins
// "content-length:" decides; its trimmed value as an integer (sign allowed,
// values beyond the range saturate), or nothing when it does not parse.
std::optional<long long> head_content_length(std::string_view head);

// The header map of a head: for each line after the status line holding a
// colon, the trimmed lower-cased name and the trimmed value, both decoded as
// Latin-1; a later duplicate replaces an earlier one.
std::map<std::string, std::string> parse_header_map(std::string_view head);

// The first "date:" line's value of a head, trimmed and decoded as Latin-1.
std::optional<std::string> head_date_value(std::string_view head);

}  // namespace gv::device
