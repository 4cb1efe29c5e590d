#include "platform/sha256.h"

#include <gtest/gtest.h>

#include "platform/files.h"

namespace gv {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

// FIPS 180-2 examples plus the empty string.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownVectorsWholeStreamedAndFromFile) {
  TempDir dir;
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(v.input), v.digest);

    // Uneven chunks, crossing the 64-byte block size in odd places.
    Sha256 h;
    size_t pos = 0;
    for (size_t step = 1; pos < v.input.size(); step = step * 3 + 1) {
      const size_t n = std::min(step, v.input.size() - pos);
      h.update(v.input.data() + pos, n);
      pos += n;
    }
    EXPECT_EQ(h.hex_digest(), v.digest);

    write_file(dir / "f", v.input);
    EXPECT_EQ(sha256_file_hex(dir / "f"), v.digest);
  }
}

TEST(Sha256Test, DigestIsTakenOnceUntilReset) {
  Sha256 h;
  h.update(std::string_view("ab"));
  (void)h.hex_digest();
  EXPECT_THROW((void)h.hex_digest(), std::logic_error);
  EXPECT_THROW(h.update(std::string_view("c")), std::logic_error);
  h.reset();
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.hex_digest(), kVectors[1].digest);
}

TEST(Sha256Test, MissingFileThrows) {
  TempDir dir;
  EXPECT_THROW((void)sha256_file_hex(dir / "none"), std::runtime_error);
}

}  // namespace
}  // namespace gv
