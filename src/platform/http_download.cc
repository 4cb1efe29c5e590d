/*
 * Streams an HTTPS response body into a file while computing its SHA-256. download_to_file points
 * the request's data callback at a HashedWriter. The writer gathers incoming pieces into a buffer
 * of the chosen size, and each full buffer is hashed, written and reported to the progress
 * callback, in that order. finish must follow the fetch, so that the last, shorter buffer is
 * flushed and the digest taken.
 */
#include "platform/http_download.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "platform/sha256.h"

namespace gv {

namespace fs = std::filesystem;

namespace {

// Collects the body into writes of a fixed size, hashing each one.
class HashedWriter {
 public:
  // A chunk size of 0 becomes 1; with 0, add would compute n as 0 forever and never return.
  HashedWriter(const fs::path& path, size_t chunk_bytes, const std::function<void(std::uint64_t)>& progress)
      : out_(path, std::ios::binary | std::ios::trunc), chunk_(std::max<size_t>(1, chunk_bytes)),
        progress_(progress) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
    buf_.reserve(chunk_);
  }
  void add(std::string_view data) {
    while (!data.empty()) {
      // n is what still fits in the buffer: with chunk 4, 3 bytes buffered and 5 arriving, 1 byte
      // completes a flush and the other 4 fill the next buffer.
      const size_t n = std::min(data.size(), chunk_ - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == chunk_) flush();
    }
  }
  std::string finish() {
    flush();
    out_.close();
    // Checking after close also catches a failure of the stream's own last write.
    if (!out_) throw std::runtime_error("write failed");
    return sha_.hex_digest();
  }

 private:
  void flush() {
    if (buf_.empty()) return;
    sha_.update(buf_);
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    if (!out_) throw std::runtime_error("write failed");
    written_ += buf_.size();
    buf_.clear();
    if (progress_) progress_(written_);
  }
  std::ofstream out_;
  size_t chunk_;
  const std::function<void(std::uint64_t)>& progress_;
  std::string buf_;
  std::uint64_t written_ = 0;
  Sha256 sha_;
};

}  // namespace

std::string download_to_file(HttpRequest req, const fs::path& dest, size_t chunk_bytes,
                             const std::function<void(std::uint64_t)>& progress) {
  HashedWriter writer(dest, chunk_bytes, progress);
  req.on_data = [&writer](std::string_view chunk) {
    writer.add(chunk);
    return true;
  };
  https_fetch(req);
  return writer.finish();
}

}  // namespace gv
