/*
 * Parses multipart/form-data bodies, whole or streamed in pieces. multipart_boundary takes the
 * boundary from a Content-Type value. MultipartStream is a state machine over the body; it buffers
 * only bytes it cannot yet place, calls on_part with each part's parsed headers, on_data with its
 * bytes in pieces, and on_end when the next delimiter is found. finish must follow the last feed
 * to reject a body that stops before the closing delimiter; parse_multipart uses both to gather
 * parts in memory. Malformed input throws std::invalid_argument.
 */
#include "revod_sim/sim_multipart.h"

#include <cstring>
#include <stdexcept>

#include "revod_sim/sim_net.h"

namespace gv::sim {

namespace {

// Largest part header block buffered while waiting for its blank line; beyond it, run throws.
constexpr size_t kMaxPartHead = 16 * 1024;

// The value of `key="..."` (or key=token) in a Content-Disposition line.
std::optional<std::string> disposition_param(std::string_view line, std::string_view key) {
  size_t pos = 0;
  while ((pos = line.find(key, pos)) != std::string_view::npos) {
    // Matches only at the line start or after a space or semicolon, so key "name" is not found
    // inside "filename" in `form-data; name="f"; filename="a.wav"`.
    const bool at_word = pos == 0 || line[pos - 1] == ' ' || line[pos - 1] == ';';
    const size_t eq = pos + key.size();
    if (at_word && eq < line.size() && line[eq] == '=') {
      // A quoted value ends at the next quote, with no escapes; a missing closing quote gives
      // nullopt.
      if (eq + 1 < line.size() && line[eq + 1] == '"') {
        const size_t end = line.find('"', eq + 2);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(line.substr(eq + 2, end - eq - 2));
      }
      // An unquoted value runs to the next semicolon or line end, trimmed.
      const size_t end = line.find(';', eq + 1);
      return std::string(trim(line.substr(eq + 1, end == std::string_view::npos ? end : end - eq - 1), kHttpBlanks));
    }
    pos = eq;
  }
  return std::nullopt;
}

FormPart parse_part_head(std::string_view head) {
  FormPart part;
  size_t ls = 0;
  // An empty head, from a part with no headers, yields no headers and an empty name.
  while (ls <= head.size() && !head.empty()) {
    const size_t le = head.find("\r\n", ls);
    const std::string_view line = head.substr(ls, le == std::string_view::npos ? le : le - ls);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("bad part header");
    const std::string name(trim(line.substr(0, colon), kHttpBlanks));
    const std::string value(trim(line.substr(colon + 1), kHttpBlanks));
    part.headers.emplace_back(name, value);
    const std::string lname = lower(name);
    if (lname == "content-disposition") {
      // The disposition must begin with form-data, in any case; a missing name becomes "", and a
      // missing filename stays nullopt, unlike an empty one.
      if (lower(value).rfind("form-data", 0) != 0) throw std::invalid_argument("part is not form-data");
      part.name = disposition_param(value, "name").value_or("");
      part.filename = disposition_param(value, "filename");
    } else if (lname == "content-type") {
      part.content_type = value;
    }
    if (le == std::string_view::npos) break;
    ls = le + 2;
  }
  return part;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string ct = lower(content_type);
  // Type matching ignores case; the boundary itself is cut from the original text, keeping its
  // case for the byte comparisons in MultipartStream.
  if (ct.rfind("multipart/form-data", 0) != 0) return std::nullopt;
  const size_t p = ct.find("boundary=");
  if (p == std::string::npos) return std::nullopt;
  std::string b(content_type.substr(p + 9));
  const size_t semi = b.find(';');
  if (semi != std::string::npos) b.resize(semi);
  b = std::string(trim(b, kHttpBlanks));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  // Boundaries of 1 to 70 characters are accepted.
  if (b.empty() || b.size() > 70) return std::nullopt;
  return b;
}

// first_ lacks the leading CR LF because the body may start with the boundary; in delim_, the CR
// LF belongs to the delimiter and not to the part's data.
MultipartStream::MultipartStream(std::string_view boundary, Handlers handlers)
    : first_("--" + std::string(boundary)), delim_("\r\n--" + std::string(boundary)), h_(std::move(handlers)) {}

void MultipartStream::feed(std::string_view bytes) {
  if (state_ == State::kEpilogue) return;  // whatever follows the closing delimiter is ignored
  buf_.append(bytes);
  run();
}

void MultipartStream::run() {
  // Bytes consumed in this call are erased from buf_ only once, at the end.
  size_t pos = 0;  // consumed bytes of buf_
  for (;;) {
    const std::string_view rest = std::string_view(buf_).substr(pos);
    if (state_ == State::kFirst) {
      // A short buffer is accepted while it is a prefix of the opening boundary, and the rest is
      // awaited.
      if (rest.size() < first_.size()) {
        if (first_.compare(0, rest.size(), rest) != 0) {
          throw std::invalid_argument("body does not start with the boundary");
        }
        break;
      }
      if (rest.substr(0, first_.size()) != first_) throw std::invalid_argument("body does not start with the boundary");
      pos += first_.size();
      state_ = State::kAfterDelimiter;
    } else if (state_ == State::kAfterDelimiter) {
      // After a delimiter: "--" closes, CR LF opens a part.
      if (rest.size() < 2) break;
      // "--" after a delimiter closes the body; later bytes are dropped here and in feed.
      if (rest.substr(0, 2) == "--") {
        state_ = State::kEpilogue;
        buf_.clear();
        return;
      }
      if (rest.substr(0, 2) != "\r\n") throw std::invalid_argument("malformed boundary line");
      pos += 2;
      state_ = State::kHead;
    } else if (state_ == State::kHead) {
      if (rest.size() < 2) break;
      std::string_view head;
      // CR LF right after the delimiter's line end means an empty header block.
      if (rest.substr(0, 2) == "\r\n") {  // a part without headers
        pos += 2;
      } else {
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() > kMaxPartHead) throw std::invalid_argument("part head too large");
          break;
        }
        head = rest.substr(0, end);
        pos += end + 4;
      }
      const FormPart part = parse_part_head(head);
      if (h_.on_part) h_.on_part(part);
      state_ = State::kData;
    } else if (state_ == State::kData) {
      // memmem searches raw bytes, so NUL bytes in file data do no harm.
      const void* hit = memmem(rest.data(), rest.size(), delim_.data(), delim_.size());
      if (hit) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(hit) - rest.data());
        // Data before the delimiter goes to on_data only when not empty, and on_end follows for
        // each part.
        if (n && h_.on_data) h_.on_data(rest.substr(0, n));
        if (h_.on_end) h_.on_end();
        pos += n + delim_.size();
        state_ = State::kAfterDelimiter;
        continue;
      }
      // Everything but a possible start of the delimiter is data.
      const size_t keep = std::min(rest.size(), delim_.size() - 1);
      // The last delim_.size()-1 bytes are held back, since the delimiter may span two pieces:
      // boundary "XY" gives "\r\n--XY", 6 bytes, so 5 wait.
      const size_t n = rest.size() - keep;
      if (n && h_.on_data) h_.on_data(rest.substr(0, n));
      pos += n;
      break;
    } else {
      break;
    }
  }
  buf_.erase(0, pos);
}

void MultipartStream::finish() {
  // Any state other than the epilogue means the body ended early; the message names where it
  // stopped.
  switch (state_) {
    case State::kEpilogue: return;
    case State::kFirst: throw std::invalid_argument("body does not start with the boundary");
    case State::kAfterDelimiter: throw std::invalid_argument("malformed boundary line");
    case State::kHead: throw std::invalid_argument("part without a blank line");
    case State::kData: throw std::invalid_argument("no closing boundary");
  }
}

std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary) {
  std::vector<FormPart> parts;
  // on_data always follows the on_part of its part, so parts.back() exists; each part's data is
  // kept whole in memory.
  MultipartStream stream(boundary, {[&](const FormPart& head) { parts.push_back(head); },
                                    [&](std::string_view data) { parts.back().data.append(data); }, nullptr});
  stream.feed(body);
  stream.finish();
  return parts;
}

}  // namespace gv::sim
