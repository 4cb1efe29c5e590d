#pragma once
// Request and reply bodies of the simulator's HTTP server, streamed: a request
// body is read in pieces as it arrives, a reply body is bytes in memory or a
// range of an open file sent by the kernel, so files of any size pass through
// with a fixed amount of memory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gv::sim {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An open file, or a byte range of one, served as a reply body. Opening it
// when the reply is made keeps the bytes it had then, whatever later renames
// do to the library.
struct FileBody {
  int fd = -1;
  uint64_t offset = 0, length = 0;
  FileBody() = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();
  // nullptr when the file cannot be opened.
  static std::shared_ptr<FileBody> open(const std::filesystem::path& p);
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  Headers headers;
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is this file's range instead of `body`
  [[nodiscard]] uint64_t size() const { return file ? file->length : body.size(); }
};

// Sends bytes [from, to) of the reply's body. Bytes whose position in the body
// lies in [flip_from, flip_to) go out inverted (a corrupted reply). False when
// the peer went away or a send timed out.
bool send_body(int fd, const Reply& r, uint64_t from, uint64_t to, uint64_t flip_from = 0, uint64_t flip_to = 0);

// The body of one request: the bytes read with the head, then the rest from
// the socket, up to the declared length.
class BodyIn {
 public:
  BodyIn(int fd, std::string already_read, uint64_t length);
  // Every byte read also goes to the tee (the request log).
  void set_tee(std::function<void(std::string_view)> tee) { tee_ = std::move(tee); }
  // Hands the next pieces to `fn` until the body ends or `limit` more bytes
  // were read; false when the peer went away (closed or idle) before that.
  bool read(const std::function<void(std::string_view)>& fn, uint64_t limit = UINT64_MAX);
  bool drain() { return read([](std::string_view) {}); }
  [[nodiscard]] uint64_t length() const { return length_; }
  [[nodiscard]] uint64_t received() const { return received_; }
  [[nodiscard]] bool complete() const { return received_ == length_; }

 private:
  int fd_;
  std::string pre_;
  uint64_t length_, received_ = 0;
  std::function<void(std::string_view)> tee_;
};

}  // namespace gv::sim
