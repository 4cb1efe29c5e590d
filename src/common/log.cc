/*
 * Stamps each message with a local clock time and sends it to an in-memory ring, standard output
 * and a size-rotated file, and passes notifications to an optional callback. The ring is guarded
 * by ring_mu_ and file writes by a separate file_mu_. As a result, readers of lines() never wait
 * on disk. The process logger and the notifier pointer are globals shared by every thread.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/settings.h"

namespace gv {
namespace fs = std::filesystem;

namespace {

// localtime_r avoids the shared buffer of localtime; if the text does not fit, strftime returns 0
// and this yields an empty string.
std::string clock_text(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Atomic so set_notifier and notify may run on different threads without a lock.
std::atomic<Notifier> g_notifier{nullptr};

}  // namespace

Logger::Logger(Options opts) : opts_(std::move(opts)) { ring_.reserve(kLogRingLines); }

void Logger::log(std::string_view msg) noexcept {
  try {
    std::string line = clock_text("%H:%M:%S");
    line += "  ";
    line += msg;
    {
      std::lock_guard lock(ring_mu_);
      // Grows to kLogRingLines, then overwrites the oldest slot at head_: the 301st line replaces
      // index 0 and head_ becomes 1.
      if (ring_.size() < kLogRingLines) {
        ring_.push_back(line);
      } else {
        ring_[head_] = line;
        head_ = (head_ + 1) % kLogRingLines;
      }
    }
    if (opts_.to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    append_file(line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

std::vector<std::string> Logger::lines() const {
  std::lock_guard lock(ring_mu_);
  std::vector<std::string> out;
  out.reserve(ring_.size());
  // Starting at head_ yields oldest first; before the ring fills, head_ stays 0, so this is plain
  // order.
  for (size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(head_ + i) % ring_.size()]);
  return out;
}

void Logger::append_file(const std::string& line) noexcept {
  if (opts_.dir.empty()) return;
  try {
    std::lock_guard lock(file_mu_);
    const fs::path file = opts_.dir / "agent.log";
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // Rotation happens before writing, so the file can exceed the limit by one line; the rename
    // replaces any earlier agent.log.1, so one old file is kept.
    if (!ec && size > kLogRotateBytes) fs::rename(file, opts_.dir / "agent.log.1", ec);
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << clock_text("%Y-%m-%d") << ' ' << line << '\n';
  } catch (...) {
  }
}

Logger& process_logger() {
  // Never destroyed: detached threads may still log while the process exits.
  static Logger* logger = [] {
    return new Logger(Logger::Options{.dir = fs::path(settings().payload_dir)});
  }();
  return *logger;
}

void log(std::string_view msg) noexcept { process_logger().log(msg); }

void set_notifier(Notifier fn) noexcept { g_notifier.store(fn, std::memory_order_release); }

void notify(std::string_view msg, std::string_view title) noexcept {
  log(msg);
  if (Notifier fn = g_notifier.load(std::memory_order_acquire)) {
    try {
      // Copies give the C-style callback null-terminated text.
      fn(std::string(msg).c_str(), std::string(title).c_str());
    } catch (...) {
    }
  }
}

}  // namespace gv
