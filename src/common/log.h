#pragma once
// The agent's log: an in-memory ring of the last 300 lines for the /log page,
// standard output, and a rotating file beside the payload. No levels.
// Everything here is callable from any thread and never throws.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gv {

inline constexpr size_t kLogRingLines = 300;
inline constexpr std::uintmax_t kLogRotateBytes = 262144;

class Logger {
 public:
  struct Options {
    std::filesystem::path dir;  // empty: no log file
    bool to_stdout = true;
  };
  explicit Logger(Options opts);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Forms "HH:MM:SS  msg", keeps it in the ring, prints it and appends it
  // (prefixed with the date) to agent.log, rotating to agent.log.1 first when
  // the file is larger than kLogRotateBytes.
  void log(std::string_view msg) noexcept;
  // A copy of the ring, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  void append_file(const std::string& line) noexcept;

  Options opts_;
  mutable std::mutex ring_mu_;
  std::vector<std::string> ring_;  // circular once full
  size_t head_ = 0;                // index of the oldest line when full
  std::mutex file_mu_;
};

// The process-wide logger. Its file folder is GIGVANE_PAYLOAD_DIR as read on
// first use; without it nothing is written to disk.
Logger& process_logger();

void log(std::string_view msg) noexcept;

// Notifications: logged, then shown as a tray balloon once the tray has
// installed a notifier. Before that (or headless) they are log lines only.
inline constexpr std::string_view kDefaultNotifyTitle = "gigvane agent";
using Notifier = void (*)(const char* message, const char* title) noexcept;
void set_notifier(Notifier fn) noexcept;
void notify(std::string_view msg, std::string_view title = kDefaultNotifyTitle) noexcept;

}  // namespace gv
