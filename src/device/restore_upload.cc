// The restore's file upload (POST /restore_upload).
#include <thread>

#include "device/multipart.h"
#include "device/revod_device.h"
#include "device/transport_socket.h"

namespace gv::device {
namespace {

// Three attempts, a 300 s per-operation timeout during the call, a 900 s deadline for each answer
// and a 1.5 s pause after every failed attempt.
constexpr int kAttempts = 3;
constexpr double kUploadTimeout = 300;
constexpr double kAnswerSeconds = 900;
constexpr auto kPause = std::chrono::milliseconds(1500);

}  // namespace

std::string restore_part_head(std::string_view filename, std::string_view content_type) {
  return "--" + std::string(kRestoreBoundary) + "\r\nContent-Disposition: form-data; name=\"restore_file\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: " + std::string(content_type) + "\r\n\r\n";
}

std::string REvodDevice::restore_upload(std::string_view filename, std::string_view data,
                                        std::string_view content_type) {
  // The lambda captures the view, not the bytes; this works because the call runs to completion
  // before data can go away.
  return restore_upload(
      filename, data.size(), [data](const std::function<void(std::string_view)>& sink) { sink(data); }, content_type);
}

std::string REvodDevice::restore_upload(std::string_view filename, std::uint64_t size, const RestoreBody& produce,
                                        std::string_view content_type) {
  const std::string name(filename);
  // Checked before any connection or timeout change, so a bad name costs no attempt.
  if (name.find_first_of("\r\n\"") != std::string::npos) {
    throw REvodError("restore_upload(" + name + ") failed: the file name holds a line break or a double quote");
  }
  const std::string head = restore_part_head(name, content_type);
  const std::string tail = multipart_tail(kRestoreBoundary);
  const std::uint64_t total = head.size() + size + tail.size();

  // The guard's destructor puts the caller's timeout back on every exit: return, the final throw,
  // or any exception that escapes.
  const double saved = timeout;
  timeout = kUploadTimeout;
  struct Restore {
    REvodDevice& dev;
    double value;
    ~Restore() { dev.timeout = value; }
  } restore{*this, saved};

  std::string reason;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      Connection conn(host, scope, port, timeout);
      std::string request = "POST /restore_upload HTTP/1.1\r\nHost: revod\r\nConnection: close\r\n";
      request += "Content-Type: " + multipart_content_type(kRestoreBoundary) + "\r\n";
      request += "Content-Length: " + std::to_string(total) + "\r\n\r\n";
      request += head;
      conn.send_all(request);
      std::uint64_t sent = 0;
      // produce runs again on each attempt, so it must be able to hand over the whole file more
      // than once.
      produce([&](std::string_view piece) {
        sent += piece.size();
        // This runtime_error is neither TransportError nor MalformedReplyError, so a file that
        // grows or shrinks ends the call at once instead of being retried.
        if (sent > size) throw std::runtime_error("restore_upload(" + name + "): the file grew while it was sent");
        conn.send_all(piece);
      });
      if (sent != size) throw std::runtime_error("restore_upload(" + name + "): the file shrank while it was sent");
      conn.send_all(tail);

      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(kAnswerSeconds));
      HttpReplyReader reader;
      std::string chunk;
      while (std::chrono::steady_clock::now() < deadline) {
        if (conn.read_some(chunk, 65536) != Connection::ReadResult::data) break;
        if (reader.feed(chunk)) break;
      }
      // Cleared first so last_head() shows only this attempt's reply, or nothing if none arrived.
      last_head_.clear();
      HttpReply r = reader.finish(last_head_);
      if (r.status == 200) return std::move(r.body);
      reason = "HTTP " + std::to_string(r.status);
    } catch (const TransportError& e) {
      reason = e.what();
    } catch (const MalformedReplyError& e) {
      reason = e.what();
    }
    // The pause also follows the third failed attempt, before the final throw.
    std::this_thread::sleep_for(kPause);
  }
  throw REvodError("restore_upload(" + name + ") failed: " + reason);
}

}  // namespace gv::device
