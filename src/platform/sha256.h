#pragma once
// SHA-256 over bytes, streams and files; digests as lower-case hex text.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace gv {

// Streaming digest. Feed any number of chunks with update(), then call
// hex_digest() once; after that the object may only be destroyed or reset().
// Not thread-safe; one object per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // The 64-character lower-case hex digest of everything fed so far.
  // Throws std::logic_error when called twice without reset().
  [[nodiscard]] std::string hex_digest();
  // Starts a new digest.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Digest of a byte string, lower-case hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// Digest of a file's contents, read in chunks; throws std::runtime_error
// when the file cannot be read.
[[nodiscard]] std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace gv
