/*
 * Drives the payload's self-update. check_update reads the cloud manifest and stores a newer,
 * trusted https payload in the record under mu_. do_update lets one application run at a time: it
 * downloads to a partial file, checks the sha256 and the entry member, stages it as app_next, and
 * swaps it into app while keeping app_prev. It then restarts through restart_process, which execs
 * the host again, or spawns it, with GIGVANE_AUTOUPDATED set so the next start does not apply the
 * same version again.
 */
#include "agent_main/update/update_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "agent_main/core/core_crash_point.h"
#include "common/daemon_thread.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_download.h"
#include "platform/spawn.h"
#include "platform/zip_archive.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpdateTitle = "gigvane update";
// Each write to the partial file is 1048576 bytes, one MiB.
constexpr size_t kPayloadChunkBytes = 1048576;

}  // namespace

// With payload_file "/x/app.E", dir is "/x" and the siblings are "/x/app_next.E" and
// "/x/app_prev.E". With both arguments empty, all three files sit in code_dir.
PayloadPaths payload_paths(std::string_view payload_file, std::string_view payload_dir,
                           const fs::path& code_dir) {
  const std::string ext(kPayloadExt);
  fs::path dir;
  fs::path app;
  if (!payload_file.empty()) {
    app = fs::path(payload_file);
    dir = app.parent_path();
  } else {
    dir = payload_dir.empty() ? code_dir : fs::path(payload_dir);
    app = dir / ("app" + ext);
  }
  return PayloadPaths{.app = app, .app_next = dir / ("app_next" + ext), .app_prev = dir / ("app_prev" + ext)};
}

// Only generic and system error codes are named; every other code and category falls through, so a
// value of 123 gives "errno 123".
std::string error_kind(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    switch (ec.value()) {
      case EACCES: return "EACCES";
      case EPERM: return "EPERM";
      case EBUSY: return "EBUSY";
      case ENOENT: return "ENOENT";
      case EEXIST: return "EEXIST";
      case EXDEV: return "EXDEV";
      case EISDIR: return "EISDIR";
      case ENOTDIR: return "ENOTDIR";
      case ENOTEMPTY: return "ENOTEMPTY";
      case EROFS: return "EROFS";
      case ENOSPC: return "ENOSPC";
      case ETXTBSY: return "ETXTBSY";
      case EIO: return "EIO";
      default: break;
    }
  }
  return "errno " + std::to_string(ec.value());
}

fs::path partial_payload(const PayloadPaths& paths) {
  fs::path p = paths.app_next;
  // += appends to the filename itself, so "app_next.E" becomes "app_next.E.part" in the same
  // folder rather than a subfolder.
  p += ".part";
  return p;
}

void remove_update_leftovers(const PayloadPaths& paths) noexcept { remove_quietly(partial_payload(paths)); }

Updater::Updater(UpdaterConfig cfg) : cfg_(std::move(cfg)) {}

UpdateRecord Updater::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

void Updater::check_update() noexcept {
  try {
    HttpRequest req;
    req.url = cfg_.update_url;
    req.idle_timeout = cfg_.check_timeout;
    req.deadline = std::chrono::steady_clock::now() + cfg_.check_timeout;
    const Json manifest = parse_json(https_fetch(req).body);
    // A body that parses but is not an object is ignored just like a failed fetch, and the record
    // keeps what it had.
    if (!manifest.is_object()) return;
    const std::string version = text_member(manifest, "version");
    std::string url = text_member(manifest, "url");
    // Only a strictly newer version counts, so a manifest that repeats the running version, or has
    // no url, changes nothing.
    if (!(vtuple(version) > vtuple(cfg_.agent_version)) || url.empty()) return;
    if (url.front() == '/') url = cfg_.main_site_url(url);
    // rfind(…, 0) is a prefix test: a url that is not https, or whose host is not trusted, is
    // dropped even after a relative path has been joined.
    if (url.rfind("https://", 0) != 0 || !cfg_.trusted(url)) return;

    UpdateRecord fresh{.version = version, .url = url, .sha256 = lower(text_member(manifest, "sha256"))};
    // Only the first record found raises a notification; a later, even newer version replaces the
    // record silently.
    bool was_empty = false;
    {
      std::lock_guard lock(mu_);
      was_empty = record_.empty();
      record_ = std::move(fresh);
    }
    if (was_empty) notify("Update available: v" + version + " — from the tray menu or the editor", kUpdateTitle);
  } catch (...) {
    // A failed check is silent; the record keeps what it had.
  }
}

void Updater::do_update() noexcept {
  // exchange sets the flag and returns the old value in one step, so a second caller returns at
  // once. Release clears the flag on every exit path, including exceptions from apply.
  if (applying_.exchange(true)) return;
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{applying_};
  try {
    // apply works on a copy, so a check_update running on another thread cannot change url and
    // sha256 partway through.
    apply(record());
  } catch (const std::exception& e) {
    log(std::string("update failed: ") + e.what());
  } catch (...) {
    log("update failed: unknown failure");
  }
}

void Updater::apply(const UpdateRecord& rec) {
  if (rec.url.empty()) return;
  const std::string expected = lower(rec.sha256);
  const PayloadPaths& p = cfg_.paths;
  notify("Updating to v" + rec.version + "…");

  // The download lands in a partial file of its own and becomes the staging
  // file only once verified: the host promotes whatever it finds staged, also
  // after this process died between the download and the checks.
  const fs::path part = partial_payload(p);
  std::string digest;
  try {
    HttpRequest req;
    req.url = rec.url;
    req.idle_timeout = cfg_.download_idle_timeout;
    req.deadline = std::chrono::steady_clock::now() + cfg_.download_deadline;
    // The body goes to the partial file in 1 MiB writes, hashed on the way.
    digest = download_to_file(std::move(req), part, kPayloadChunkBytes);
    crash_point("update.downloaded");

    // An empty expected digest aborts too, so a manifest without a sha256 never gets installed.
    if (expected.empty() || digest != expected) {
      remove_quietly(part);
      notify("Update aborted — the download failed its integrity check.", kUpdateTitle);
      return;
    }
    // A download with the right hash but without the entry member is still refused, because the
    // host could not load it.
    if (!ZipReader(part).contains(kPayloadEntryMember)) {
      remove_quietly(part);
      notify("Update aborted — the payload looks corrupt.", kUpdateTitle);
      return;
    }
    std::error_code staged_ec;
    replace_file(part, p.app_next, staged_ec);
    if (staged_ec) throw std::runtime_error("cannot stage the payload: " + staged_ec.message());
  } catch (...) {
    remove_quietly(part);
    remove_quietly(p.app_next);
    throw;
  }
  // From here on app_next holds a verified payload; if the process dies now, the host promotes it
  // on the next start.
  crash_point("update.staged");

  std::error_code ec;
  std::error_code exists_ec;
  // The current payload is first moved to app_prev. If it is absent, as on a first install, no
  // backup is made and ec stays clear.
  if (fs::exists(p.app, exists_ec)) replace_file(p.app, p.app_prev, ec);
  crash_point("update.swapping");
  // Only a successful backup lets the staged file replace app; on error, app_next stays staged for
  // the host to apply.
  if (!ec) replace_file(p.app_next, p.app, ec);
  crash_point("update.swapped");
  if (!ec) {
    log("payload updated to v" + rec.version + " — restarting");
  } else {
    // When the first move succeeded and the second failed, app is gone; moving app_prev back means
    // the host still finds a payload to load.
    if (!fs::exists(p.app, exists_ec) && fs::exists(p.app_prev, exists_ec)) {
      std::error_code ignored;
      replace_file(p.app_prev, p.app, ignored);
    }
    log("payload v" + rec.version + " staged (" + error_kind(ec) + ") — the host applies it on restart");
  }

  // On success restart_process never returns. A missing restart function, or a false result,
  // leaves the new payload staged and tells the user to restart by hand.
  if (!cfg_.restart || !cfg_.restart(successor_autoupdated())) {
    notify("Update v" + rec.version +
               " is downloaded and ready, but the restart didn't take. Quit gigvane agent and open it "
               "again to finish.",
           kUpdateTitle);
  }
}

void Updater::loop_pass(bool first) noexcept {
  check_update();
  if (!first) return;
  const UpdateRecord rec = record();
  const std::string done = cfg_.get_autoupdated ? cfg_.get_autoupdated() : std::string();
  // Example: inherited GIGVANE_AUTOUPDATED "1.4" with record "1.4" skips the step, which keeps a
  // restart from applying the same version in a loop; record "1.5" applies.
  if (rec.empty() || rec.version.empty() || rec.version == done) return;
  try {
    {
      std::lock_guard lock(mu_);
      // autoupdated_ is set before do_update, so successor_autoupdated hands the version just
      // applied to the restarted process.
      autoupdated_ = rec.version;
    }
    log("auto-applying payload update v" + rec.version + " at startup");
    do_update();
  } catch (const std::exception& e) {
    log("auto-update to v" + rec.version + " failed, staying on v" + cfg_.agent_version + ": " + e.what());
  }
}

std::string Updater::successor_autoupdated() const {
  {
    std::lock_guard lock(mu_);
    if (!autoupdated_.empty()) return autoupdated_;
  }
  // When start-up applied nothing, as with an update from the tray or /revod/update, the inherited
  // value is passed on, so the guard is kept.
  return cfg_.get_autoupdated ? cfg_.get_autoupdated() : std::string();
}

void Updater::update_loop() noexcept {
  // first is true for the first pass only, so the automatic application is tried once per process.
  for (bool first = true;; first = false) {
    loop_pass(first);
    std::this_thread::sleep_for(cfg_.loop_interval);
  }
}

Json Updater::revod_update() {
  check_update();
  const UpdateRecord rec = record();
  if (rec.empty()) return Json{{"ok", true}, {"updating", false}, {"current", cfg_.agent_version}};
  // The reply reports the version recorded at this moment. The thread's do_update may return at
  // once if another application is already running. The thread holds this, so the Updater must
  // outlive it.
  start_daemon("gv-update-now", [this] { do_update(); });
  return Json{{"ok", true}, {"updating", true}, {"version", rec.version}};
}

// ---- restart ----

namespace {

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, or does not name a regular file, the /proc path itself is passed
  // to execve.
  if (!ec && fs::is_regular_file(exe, ec)) return exe;
  return "/proc/self/exe";  // still names the running image when the file was replaced
}

// The successor must not inherit this process's sockets: an inherited
// listening socket would keep the loopback port taken for ever.
void close_on_exec_all() noexcept {
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    // Descriptors 0-2 are left alone so the successor keeps stdin, stdout and stderr.
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A descriptor that has closed since it was listed makes F_GETFD return -1 and is skipped.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::vector<std::string> successor_environment(const char* const* env, std::string_view autoupdated) {
  constexpr std::string_view kName = "GIGVANE_AUTOUPDATED=";
  std::vector<std::string> out;
  // A null env is allowed and yields only the added entry, if any.
  for (const char* const* e = env; e && *e; ++e) {
    const std::string_view entry(*e);
    // Example: {"A=1", "GIGVANE_AUTOUPDATED=1.3"} with "1.4" gives {"A=1",
    // "GIGVANE_AUTOUPDATED=1.4"}; with an empty autoupdated, env is copied unchanged.
    if (!autoupdated.empty() && entry.substr(0, kName.size()) == kName) continue;
    out.emplace_back(entry);
  }
  if (!autoupdated.empty()) out.push_back(std::string(kName) + std::string(autoupdated));
  return out;
}

bool restart_process(const RestartTray& tray, const std::string& autoupdated) noexcept {
  try {
#if defined(__APPLE__)
    constexpr bool kStopTray = false;
#else
    constexpr bool kStopTray = true;
#endif
    // The tray icon is taken down only when both hooks are set and an icon exists. The 300 ms
    // pause gives it time to go, and any failure is ignored so the restart goes ahead.
    if (kStopTray && tray.present && tray.stop && tray.present()) {
      try {
        tray.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      } catch (...) {
      }
    }
    const fs::path exe = own_executable();
    std::vector<std::string> args = own_arguments();
    // An unreadable cmdline still gives the successor an argv[0].
    if (args.empty()) args.push_back(exe.string());
    std::vector<char*> argv;
    // argv and envp point into the strings held by args and env, which stay alive through execve
    // and the spawn fallback.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = successor_environment(environ, autoupdated);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Buffered stdio output would be lost on exec, so every stream is flushed first.
    std::fflush(nullptr);
    close_on_exec_all();
    ::execve(exe.c_str(), argv.data(), envp.data());

    // No exec: a new process in this one's place.
    if (spawn_process(exe.string(), args, {.environment = env}) < 0) return false;
    // Reached only when execve returned and the spawn did not report failure; _Exit ends this
    // process without atexit handlers or static destructors.
    std::_Exit(0);
  } catch (...) {
    return false;
  }
}

}  // namespace gv::agent
