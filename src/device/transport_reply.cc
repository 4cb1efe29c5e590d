/*
 * Parses the device's HTTP/1.1 replies from plain bytes, apart from any socket.
 * HttpReplyReader::feed collects bytes in buf_ until the CR LF CR LF blank line appears. It then
 * splits them: buf_ keeps only the head, and every later byte goes to body_, which is reserved
 * from the declared Content-Length. finish() moves both buffers out and works out the status and
 * whether the body is complete. The free functions scan a head line by line through for_each_line
 * to get the status, content length, header map and Date value.
 */
#include "device/transport_reply.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/text.h"
#include "device/conversions.h"
#include "device/errors.h"

namespace gv::device {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Only the candidate text is lower-cased, so the prefix passed in must already be lower case to
// ever match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return lower(s.substr(0, prefix.size())) == prefix;
}

// Calls fn(line) for each CR LF separated line of the head.
template <typename Fn>
void for_each_line(std::string_view head, Fn fn) {
  // The segment after the last CR LF is passed too, so a head without CR LF is one line, and an
  // empty head gives one empty line.
  size_t pos = 0;
  while (true) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) {
      fn(head.substr(pos));
      return;
    }
    fn(head.substr(pos, end - pos));
    pos = end + 2;
  }
}

// Integer with optional sign and surrounding blanks; saturates beyond range.
std::optional<long long> parse_int_saturating(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Once another digit could overflow, v is pinned to the maximum and stays there. For example,
    // a 25-digit number gives LLONG_MAX, or its negation after a minus sign.
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) {
      v = std::numeric_limits<long long>::max();
    } else {
      v = v * 10 + (c - '0');
    }
  }
  return negative ? -v : v;
}

// Takes the text between the first and second space of the first line, so "HTTP/1.1 403 Forbidden"
// gives 403. A line without a space, a non-numeric token or a value outside int's range gives
// nothing.
std::optional<int> status_token(std::string_view head) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const size_t sp2 = line.find(' ', sp1 + 1);
  const std::string_view token =
      line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
  const auto v = parse_int_saturating(token);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Asks for huge pages under a large body buffer: holding a file of hundreds
// of megabytes otherwise costs one page fault per 4 KiB, which dominates the
// transfer on hosts where faults are expensive. A hint only; failures ignored.
void advise_huge_pages(std::string& buf) {
  // 2 MiB pages; buffers with less than 8 MiB of capacity are left alone.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (buf.capacity() < 4 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(buf.data());
  // The start is rounded up and the end rounded down to 2 MiB boundaries, so only whole pages
  // inside the buffer are advised. A 64 MiB capacity gives 32 pages from an aligned start and 31
  // otherwise.
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + buf.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

// Bytes beyond kMaxReply in total are cut off and set overflow. After that, every call returns
// true without storing anything.
bool HttpReplyReader::feed(std::string_view bytes) {
  if (overflow_) return true;
  const size_t room = kMaxReply - size();
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    overflow_ = true;
  }
  if (head_end_ == std::string::npos) {
    buf_.append(bytes);
    const size_t found = buf_.find(kBlankLine, scan_from_);
    if (found == std::string::npos) {
      // The search resumes three bytes back, so a blank line split across two calls is still found
      // without rescanning the whole buffer.
      scan_from_ = buf_.size() >= 3 ? buf_.size() - 3 : 0;
      if (buf_.size() > kMaxHead) overflow_ = true;
      return overflow_;
    }
    head_end_ = found;
    length_ = head_content_length(std::string_view(buf_).substr(0, found));
    // A zero or negative length reserves nothing and gets no page advice.
    if (length_ && *length_ > 0) {
      // Room for the declared body up front, but no more than kMaxReserve on
      // the peer's word alone.
      body_.reserve(static_cast<size_t>(std::min<unsigned long long>(static_cast<unsigned long long>(*length_),
                                                                      kMaxReserve)));
      advise_huge_pages(body_);
    }
    body_.append(std::string_view(buf_).substr(found + kBlankLine.size()));
    buf_.resize(found);  // from now on buf_ is the head alone
  } else {
    // The buffer grows to the full declared length (capped at kMaxReply) only after the first
    // kMaxReserve bytes are full. This way a large claim costs memory only as bytes really arrive.
    if (length_ && body_.capacity() >= kMaxReserve && body_.size() + bytes.size() > body_.capacity()) {
      // kMaxReserve bytes have really arrived: size the buffer for the rest
      // once instead of doubling it.
      body_.reserve(static_cast<size_t>(std::min<unsigned long long>(static_cast<unsigned long long>(*length_),
                                                                      kMaxReply)));
      advise_huge_pages(body_);
    }
    body_.append(bytes);
  }
  if (overflow_) return true;
  // For example, length 100 stops once 100 body bytes are held, and a negative length stops at
  // once.
  if (length_) return static_cast<long long>(body_.size()) >= *length_;
  return false;
}

// The buffers are emptied, but head_end_, length_ and overflow_ keep their values, so one reader
// serves a single reply.
HttpReply HttpReplyReader::finish(std::string& head) {
  HttpReply reply;
  head = std::move(buf_);
  reply.body = std::move(body_);
  buf_ = std::string();
  body_ = std::string();
  // The head has already been moved into `head` at this point, so the caller holds it even when
  // parse_status throws.
  reply.status = parse_status(head);
  // length_ is only ever set once the head has ended, so without a blank line completeness rests
  // on overflow alone.
  if (head_end_ == std::string::npos) {
    reply.complete = !length_ && !overflow_;
  } else if (length_) {
    reply.complete = static_cast<long long>(reply.body.size()) >= *length_;
  } else {
    reply.complete = !overflow_;
  }
  return reply;
}

int parse_status(std::string_view head) {
  if (head.empty()) return 0;
  const auto status = status_token(head);
  if (!status) {
    throw MalformedReplyError("The R.Evod answered with a malformed status line: " +
                              escaped_excerpt(head.substr(0, head.find("\r\n")), 80));
  }
  return *status;
}

// A non-integer token and any exception from status_token both give 0.
int parse_status_or_zero(std::string_view head) noexcept {
  if (head.empty()) return 0;
  try {
    return status_token(head).value_or(0);
  } catch (...) {
    return 0;
  }
}

// Later lines override earlier ones, so an unparsable last content-length line yields nothing even
// when an earlier one parsed.
std::optional<long long> head_content_length(std::string_view head) {
  std::optional<long long> length;
  for_each_line(head, [&](std::string_view line) {
    if (starts_with_ci(line, "content-length:")) {
      length = parse_int_saturating(line.substr(line.find(':') + 1));
    }
  });
  return length;
}

std::map<std::string, std::string> parse_header_map(std::string_view head) {
  std::map<std::string, std::string> headers;
  bool first = true;
  for_each_line(head, [&](std::string_view line) {
    if (first) {
      first = false;
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers[latin1_to_utf8(lower(trim(line.substr(0, colon))))] = latin1_to_utf8(trim(line.substr(colon + 1)));
  });
  return headers;
}

std::optional<std::string> head_date_value(std::string_view head) {
  std::optional<std::string> value;
  for_each_line(head, [&](std::string_view line) {
    // Only the first Date line counts, unlike content-length, where the last line wins.
    if (!value && starts_with_ci(line, "date:")) value = latin1_to_utf8(trim(line.substr(line.find(':') + 1)));
  });
  return value;
}

}  // namespace gv::device
