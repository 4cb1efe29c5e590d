/*
 * Wraps an OpenSSL EVP digest context for SHA-256 and formats the result as lower-case hex. Impl
 * holds the context and a finished flag. The constructor initialises the context, update feeds it,
 * and hex_digest finalises once and sets the flag. reset reinitialises the same context and clears
 * the flag, so until then a further update or digest throws logic_error. sha256_hex and
 * sha256_file_hex use a fresh object per call.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <stdexcept>

namespace gv {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
};

namespace {

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
}

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) throw std::bad_alloc();
  start(impl_->ctx);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, size_t size) {
  if (impl_->finished) throw std::logic_error("SHA-256 updated after its digest was taken");
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  if (impl_->finished) throw std::logic_error("SHA-256 digest taken twice");
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md.data(), &len) != 1) throw std::runtime_error("SHA-256 final failed");
  impl_->finished = true;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c", and SHA-256's 32 bytes
    // give 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

void Sha256::reset() {
  start(impl_->ctx);
  impl_->finished = false;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256 h;
  std::string buf(1 << 20, '\0');
  // The last read usually comes up short and sets failbit, ending the loop, but gcount still holds
  // the bytes it got, so they are hashed; only bad() is taken as a read error.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) h.update(buf.data(), static_cast<size_t>(n));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return h.hex_digest();
}

}  // namespace gv
