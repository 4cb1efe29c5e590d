#pragma once
// multipart/form-data, read as it arrives: the parts' heads are parsed whole,
// their data is handed on in pieces, so a file part of any size passes
// through a small, fixed buffer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gv::sim {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data;  // parse_multipart only; MultipartStream hands the data to on_data
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartStream {
 public:
  struct Handlers {
    std::function<void(const FormPart& head)> on_part;  // a part begins (its data empty)
    std::function<void(std::string_view data)> on_data;  // the next bytes of its data
    std::function<void()> on_end;                        // the part's data is complete
  };
  MultipartStream(std::string_view boundary, Handlers handlers);

  // Takes the next bytes of the body. Throws std::invalid_argument when the
  // body is not well formed (missing opening delimiter, a malformed boundary
  // line or part header, a part head without a blank line).
  void feed(std::string_view bytes);
  // The body has ended: throws std::invalid_argument unless the closing
  // delimiter arrived.
  void finish();
  [[nodiscard]] bool complete() const { return state_ == State::kEpilogue; }

 private:
  enum class State { kFirst, kAfterDelimiter, kHead, kData, kEpilogue };
  void run();

  std::string first_, delim_;
  Handlers h_;
  State state_ = State::kFirst;
  std::string buf_;
};

// The whole body at once; throws std::invalid_argument as MultipartStream does.
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace gv::sim
