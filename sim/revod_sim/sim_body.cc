/*
 * Moves HTTP bodies in both directions without holding a whole file in memory. FileBody owns an
 * open regular file and records its length. send_body writes a byte range of a Reply, which is
 * either an in-memory body or a file. It uses sendfile when no bytes need inverting; otherwise it
 * copies 256 KiB pieces and inverts the bytes inside a flip range. BodyIn reads a request body of
 * known length: first the bytes already read with the head, then the socket. Each piece goes to an
 * optional tee and then to the caller's callback, and a per-call limit lets callers consume the
 * body in stages.
 */
#include "revod_sim/sim_body.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "revod_sim/sim_net.h"

namespace gv::sim {

namespace {
constexpr size_t kPiece = 256 * 1024;
}  // namespace

FileBody::~FileBody() { close_fd(fd); }

std::shared_ptr<FileBody> FileBody::open(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto f = std::make_shared<FileBody>();
  f->fd = fd;
  struct stat st {};
  // On this failure f already owns fd, so FileBody's destructor closes it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  f->length = static_cast<uint64_t>(st.st_size);
  return f;
}

bool send_body(int fd, const Reply& r, uint64_t from, uint64_t to, uint64_t flip_from, uint64_t flip_to) {
  // The end is clamped to the reply size, and an empty range counts as success. For example, with
  // a size of 100, from 40 and to 200, bytes 40..99 are sent.
  to = std::min(to, r.size());
  if (from >= to) return true;
  // Bytes are inverted only when the flip range is non-empty and overlaps [from, to).
  const bool flips = flip_from < flip_to && flip_from < to && flip_to > from;
  if (!r.file && !flips) return send_all(fd, std::string_view(r.body).substr(from, to - from));
  if (r.file && !flips) {
    auto off = static_cast<off_t>(r.file->offset + from);
    uint64_t left = to - from;
    while (left > 0) {
      const ssize_t n = ::sendfile(fd, r.file->fd, &off, std::min<uint64_t>(left, 1 << 30));
      if (n < 0 && errno == EINTR) continue;
      // A zero return counts as failure too: the file gave fewer bytes than requested.
      if (n <= 0) return false;
      left -= static_cast<uint64_t>(n);
    }
    return true;
  }
  // Through memory, piece by piece, inverting the bytes in the flip range.
  std::string buf;
  for (uint64_t pos = from; pos < to;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kPiece, to - pos));
    if (r.file) {
      buf.resize(n);
      size_t got = 0;
      while (got < n) {
        const auto at = static_cast<off_t>(r.file->offset + pos + got);
        const ssize_t k = ::pread(r.file->fd, buf.data() + got, n - got, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
      }
    } else {
      buf.assign(r.body, pos, n);
    }
    // For example, a piece at pos 0 with n 100 and a flip range of 50..80 inverts buf[50] through
    // buf[79].
    for (uint64_t i = std::max(pos, flip_from); i < std::min(pos + n, flip_to); ++i) {
      buf[i - pos] = static_cast<char>(~buf[i - pos]);
    }
    if (!send_all(fd, buf)) return false;
    pos += n;
  }
  return true;
}

BodyIn::BodyIn(int fd, std::string already_read, uint64_t length)
    : fd_(fd), pre_(std::move(already_read)), length_(length) {
  // Extra bytes read past this body are dropped, so received_ never exceeds length_.
  if (pre_.size() > length_) pre_.resize(length_);
}

bool BodyIn::read(const std::function<void(std::string_view)>& fn, uint64_t limit) {
  // The limit is capped by what remains. For example, with length 1000, 300 received and a limit
  // of 500, the call stops at 800.
  const uint64_t stop = received_ + std::min(limit, length_ - received_);
  auto hand = [&](std::string_view piece) {
    received_ += piece.size();
    if (tee_) tee_(piece);
    fn(piece);
  };
  if (!pre_.empty() && received_ < stop) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(pre_.size(), stop - received_));
    const std::string piece = pre_.substr(0, n);
    pre_.erase(0, n);
    hand(piece);
  }
  std::string buf;
  while (received_ < stop) {
    // The buffer is allocated only when the socket actually has to be read.
    if (buf.empty()) buf.resize(kPiece);
    const auto want = static_cast<size_t>(std::min<uint64_t>(buf.size(), stop - received_));
    const ssize_t n = ::recv(fd_, buf.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    // On failure, received_ still counts every byte already handed to the callback.
    if (n <= 0) return false;  // closed, reset or idle past the timeout
    hand(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return true;
}

}  // namespace gv::sim
