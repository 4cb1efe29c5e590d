/*
 * Keeps the host's payload files in order: it finds the per-user support folder, the payload and
 * amp panel shipped beside the executable, and moves payloads between the staged, active and
 * previous files. promote_staged first checks that the staged archive opens and holds
 * kEntryMember, deleting it when not. It then moves active to previous and staged to active,
 * retrying with a pause and putting previous back whenever a try leaves no active file.
 * seed_if_needed and rollback fill the active file from the carried payload through copy_over, so
 * a failed copy never leaves half a file. Progress and problems are reported through say.
 */
#include "bootstrap/host_lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/text.h"
#include "platform/files.h"

namespace gv::host {
namespace fs = std::filesystem;

namespace {

// An unset variable and one set to empty text both give "", and callers treat them the same.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME first, then USERPROFILE on Windows, else the current directory.
fs::path home_folder() {
  const std::string home = env_text("HOME");
  if (!home.empty()) return home;
#ifdef _WIN32
  const std::string profile = env_text("USERPROFILE");
  if (!profile.empty()) return profile;
#endif
  return fs::current_path();
}

fs::path executable_path() {
#if defined(__linux__)
  std::error_code ec;
  // Only Linux resolves the executable; elsewhere the path is empty and resource_file finds
  // nothing.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
#endif
  return {};
}

// Copies through a temporary file in the target's folder and renames it over
// the target (flushed first, platform/files.h), so the target is always
// either the old or the whole new file.
void copy_over(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  // The process id keeps two processes apart: pid 4321 gives "<target>.tmp4321" beside the target.
  tmp += ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) replace_file(tmp, to, ec);
  // On any failure the temporary file is removed and the target is left as it was.
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot copy the payload", from, to, ec);
  }
}

}  // namespace

void say(std::string_view msg) noexcept {
  try {
    std::string line(msg);
    if (line.empty() || line.back() != '\n') line += '\n';
    // Messages in this file already end in "\n", so none gets a second one.
    FILE* out = stderr ? stderr : stdout;
    if (!out) return;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  } catch (...) {
  }
}

// Windows falls back to home/AppData/Local and macOS ignores `data_home`. Elsewhere an empty
// XDG_DATA_HOME and home /home/u give /home/u/.local/share/APP_NAME.
fs::path support_dir_for(std::string_view data_home, const fs::path& home) {
  const std::string app(APP_NAME);
#if defined(_WIN32)
  const fs::path base = data_home.empty() ? home / "AppData" / "Local" : fs::path(data_home);
#elif defined(__APPLE__)
  (void)data_home;
  const fs::path base = home / "Library" / "Application Support";
#else
  const fs::path base = data_home.empty() ? home / ".local" / "share" : fs::path(data_home);
#endif
  return base / app;
}

fs::path support_dir() {
#if defined(_WIN32)
  const fs::path dir = support_dir_for(env_text("LOCALAPPDATA"), home_folder());
#else
  const fs::path dir = support_dir_for(env_text("XDG_DATA_HOME"), home_folder());
#endif
  // Throws when the folder cannot be created, so a returned path exists.
  fs::create_directories(dir);
  return dir;
}

namespace {

// `name` in the host's resource folder, when it is a regular file there.
std::optional<fs::path> resource_file(const fs::path& name) {
  const fs::path exe = executable_path();
  if (exe.empty()) return std::nullopt;
  std::error_code ec;
#if defined(__APPLE__)
  // In a bundle the executable sits in Contents/MacOS, so Contents/Resources is tried before the
  // executable's own folder.
  const fs::path bundled = exe.parent_path().parent_path() / "Resources" / name;
  if (fs::is_regular_file(bundled, ec)) return bundled;
#endif
  const fs::path beside = exe.parent_path() / name;
  if (fs::is_regular_file(beside, ec)) return beside;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> carried_payload() { return resource_file("app" + std::string(kPayloadExt)); }

std::optional<fs::path> packaged_amp_panel() { return resource_file(fs::path("web") / "amp" / "index.html"); }

void move_replacing(const fs::path& from, const fs::path& to, std::error_code& ec) noexcept {
  replace_file(from, to, ec);
}

PromoteResult promote_staged(const PayloadFiles& files, const PromoteOptions& opts) {
  std::error_code ec;
  // An error while checking counts as nothing staged.
  if (!fs::exists(files.next, ec)) return PromoteResult::kNothingStaged;

  std::string problem;
  try {
    PayloadArchive staged(files.next);
    if (!staged.contains(kEntryMember)) problem = "missing " + std::string(kEntryMember);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  // A staged file that fails to open or lacks the entry is deleted, so it is not checked again on
  // every launch.
  if (!problem.empty()) {
    say("gigvane host: discarding a corrupt staged payload (" + problem + ")\n");
    fs::remove(files.next, ec);
    return PromoteResult::kDiscarded;
  }

  std::string last_failure;
  // With `tries` at zero or below no move is tried, and the result is kDeferred with an empty
  // failure text.
  for (int attempt = 0; attempt < opts.tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(opts.pause);
    std::error_code move_ec;
    if (fs::exists(files.active, ec)) {
      // The active file moves aside first, replacing any older previous file.
      opts.move(files.active, files.prev, move_ec);
      if (move_ec) last_failure = "cannot move " + files.active.string() + ": " + move_ec.message();
    }
    if (!move_ec) {
      opts.move(files.next, files.active, move_ec);
      if (move_ec) last_failure = "cannot move " + files.next.string() + ": " + move_ec.message();
    }
    if (!move_ec) {
      say("gigvane host: promoted staged payload v" + payload_version(files.active) + "\n");
      return PromoteResult::kPromoted;
    }
    // When the first move worked and the second failed, no active file remains; putting the
    // previous one back keeps the next try, or the next launch, runnable.
    if (!fs::exists(files.active, ec) && fs::exists(files.prev, ec)) {
      std::error_code ignored;
      opts.move(files.prev, files.active, ignored);
    }
  }
  say("gigvane host: could not promote staged payload yet (" + last_failure +
      ") — will retry next launch\n");
  // The staged file stays where it is for the next launch.
  return PromoteResult::kDeferred;
}

bool seed_if_needed(const PayloadFiles& files, const std::optional<fs::path>& carried) {
  if (!carried) return false;
  std::error_code ec;
  const bool missing = !fs::exists(files.active, ec);
  // Seeds only when there is no active file or the carried version is strictly newer; an equal or
  // older carried payload leaves the active one.
  if (!missing && !(vtuple(payload_version(*carried)) > vtuple(payload_version(files.active)))) {
    return false;
  }
  copy_over(*carried, files.active);
  return true;
}

bool rollback(const PayloadFiles& files, const std::optional<fs::path>& carried) {
  std::error_code ec;
  // The previous payload is preferred and consumed by the move; the carried copy is the fallback,
  // and false means neither exists.
  if (fs::exists(files.prev, ec)) {
    move_replacing(files.prev, files.active, ec);
    if (ec) throw fs::filesystem_error("cannot restore the previous payload", files.prev, files.active, ec);
    return true;
  }
  if (carried && fs::exists(*carried, ec)) {
    copy_over(*carried, files.active);
    return true;
  }
  return false;
}

}  // namespace gv::host
