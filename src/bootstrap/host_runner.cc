/*
 * Turns a payload archive into running code. PayloadLoader::load extracts into a folder named
 * "<version>-<content key>" below the run root, marks it complete and dlopens the entry member.
 * run_payload and selfcheck both go through load_checked. loaded_ and fresh_ give a repeated load
 * in one process a "-<pid>-<n>" name, and prune parses process ids back out of those names and of
 * ".part-<pid>-<n>" folders.
 */
#include "bootstrap/host_runner.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "abi/entry_abi.h"
#include "bootstrap/host_lifecycle.h"
#include "bootstrap/host_payload.h"
#include "platform/files.h"

namespace gv::host {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompleteMarker = ".complete";
constexpr std::string_view kPartPrefix = ".part-";

// Keeps letters, digits, '.', '_' and '-' and maps anything else to '_', so "1.2 beta/x" becomes
// "1.2_beta_x" and cannot add a path separator; an empty version gives "unversioned".
std::string safe_folder_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out.empty() ? std::string("unversioned") : out;
}

bool complete(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kCompleteMarker, ec);
}

bool process_alive(long pid) {
  // Signal 0 only tests for the process; any error other than ESRCH, such as EPERM for another
  // user's process, still counts as running. This process's own id counts as not running.
  return pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The process id in "<version>-<key>-<pid>-<n>", or 0 for any other name.
long rollback_copy_pid(std::string_view name) {
  // Example: in "1.2-0123456789abcdef-4242-3", n_at is the '-' before "3" and pid_at the one
  // before "4242"; the 16 characters before pid_at must be hex with a '-' ahead of them (hence
  // pid_at >= 17), and the result is 4242.
  const size_t n_at = name.rfind('-');
  if (n_at == std::string_view::npos || n_at == 0) return 0;
  const size_t pid_at = name.rfind('-', n_at - 1);
  if (pid_at == std::string_view::npos || pid_at < 17 || name[pid_at - 17] != '-') return 0;
  const std::string_view key = name.substr(pid_at - 16, 16);
  const std::string_view pid = name.substr(pid_at + 1, n_at - pid_at - 1);
  if (!all_of(key, is_hex) || !all_of(pid, is_digit) || !all_of(name.substr(n_at + 1), is_digit)) return 0;
  return std::strtol(std::string(pid).c_str(), nullptr, 10);
}

template <typename Fn>
Fn symbol_as(const LoadedPayload& p, const char* name) {
  return reinterpret_cast<Fn>(p.symbol(name));
}

constexpr std::string_view kHostComponents[] = {GIGVANE_SELFCHECK_HOST_LABELS};
constexpr std::string_view kAmpComponents[] = {GIGVANE_SELFCHECK_AMP_LABELS};

enum ProbeOutcome { kUsable = GIGVANE_PROBE_USABLE, kMissing = GIGVANE_PROBE_MISSING, kFailing = GIGVANE_PROBE_FAILING };

ProbeOutcome probe(gigvane_selfcheck_probe_fn fn, std::string_view label, std::string& message) {
  std::array<char, 512> buf{};
  const int rc = fn(std::string(label).c_str(), buf.data(), buf.size());
  // The callee may fill the whole buffer, so the last byte is forced to NUL before it is read as
  // text.
  buf.back() = '\0';
  message = buf.data();
  // Any other code, including unknown ones, counts as missing; an unknown code with no text gets
  // "unknown component".
  if (rc == kUsable || rc == kFailing) return static_cast<ProbeOutcome>(rc);
  if (rc != kMissing && message.empty()) message = "unknown component";
  return kMissing;
}

LoadedPayload load_checked(PayloadLoader& loader, const fs::path& active) {
  LoadedPayload p = loader.load(active);
  if (!p.symbol(GIGVANE_AGENT_MAIN_SYMBOL)) {
    throw std::runtime_error("the payload's entry has no " GIGVANE_AGENT_MAIN_SYMBOL);
  }
  return p;
}

}  // namespace

void* LoadedPayload::symbol(const char* name) const { return handle ? ::dlsym(handle, name) : nullptr; }

PayloadLoader::PayloadLoader(fs::path run_root) : root_(std::move(run_root)) {}

std::string PayloadLoader::folder_name(const fs::path& archive) {
  PayloadArchive a(archive);
  // Must build the same name as load() so prune keeps what load extracts.
  return safe_folder_text(a.version()) + "-" + a.content_key();
}

LoadedPayload PayloadLoader::load(const fs::path& archive) {
  PayloadArchive a(archive);
  if (!a.contains(kEntryMember)) throw std::runtime_error("missing " + std::string(kEntryMember));
  fs::path dir = root_ / (safe_folder_text(a.version()) + "-" + a.content_key());
  // A folder already dlopened here would yield the existing mapping, so the name gets
  // "-<pid>-<n>", the form rollback_copy_pid parses.
  if (loaded_.count(dir)) {
    dir += "-" + std::to_string(::getpid()) + "-" + std::to_string(++fresh_);
  }
  if (!complete(dir)) {
    // Extract beside the target and rename into place, so a folder that has
    // the marker is always whole, also when two hosts start at once.
    const fs::path part = root_ / (std::string(kPartPrefix) + std::to_string(::getpid()) + "-" +
                                   std::to_string(++fresh_));
    // Clears a leftover of the same name, possible when a process id is reused.
    remove_tree_quietly(part);
    try {
      a.extract_to(part);
      std::ofstream(part / kCompleteMarker) << a.version() << '\n';
      // The marker vouches for the members only once they are on disk.
      sync_tree(part);
    } catch (...) {
      // On any failure the half-written folder is removed and the error propagates.
      remove_tree_quietly(part);
      throw;
    }
    std::error_code ec;
    // The rename fails when dir already exists, such as when another host finished first: a
    // complete dir is used as it is, an incomplete one is removed before a second try.
    fs::rename(part, dir, ec);
    if (ec && !complete(dir)) {
      remove_tree_quietly(dir);
      fs::rename(part, dir, ec);
    }
    if (ec && !complete(dir)) {
      remove_tree_quietly(part);
      throw std::runtime_error("cannot prepare " + dir.string() + ": " + ec.message());
    }
    // After a successful rename this finds nothing; when another host's folder was kept, it
    // removes this copy.
    remove_tree_quietly(part);
    try {
      sync_path(root_);
    } catch (...) {
      // An unflushed rename costs at most a fresh extraction after a power cut.
    }
  }
  const fs::path entry = dir / kEntryMember;
  ::dlerror();
  void* handle = ::dlopen(entry.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load " + std::string(kEntryMember) + ": " +
                             (why ? why : "unknown error"));
  }
  // Recorded only after a successful dlopen, so a failed load leaves the plain name usable.
  loaded_.insert(dir);
  return LoadedPayload{.dir = dir, .handle = handle};
}

void PayloadLoader::prune(const std::set<fs::path>& keep) const noexcept {
  try {
    std::set<std::string> keep_names;
    for (const auto& archive : keep) {
      try {
        // An unreadable archive adds no name, so nothing is kept for it.
        keep_names.insert(folder_name(archive));
      } catch (...) {
      }
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPartPrefix, 0) == 0) {
        // The text between the prefix and the next '-' (or the end) is the process id; text that
        // does not parse gives 0 and the folder is removed.
        const std::string pid_text = name.substr(kPartPrefix.size(), name.find('-', kPartPrefix.size()) -
                                                                         kPartPrefix.size());
        const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
        if (pid > 0 && process_alive(pid)) continue;
        remove_tree_quietly(entry.path());
        continue;
      }
      if (keep_names.count(name)) continue;
      // "<folder>-<pid>-<n>": a fresh copy mapped after a rollback; keep it
      // while that process runs, it may still load members from there.
      if (const long pid = rollback_copy_pid(name); pid > 0 && process_alive(pid)) continue;
      remove_tree_quietly(entry.path());
    }
  } catch (...) {
  }
}

void run_payload(PayloadLoader& loader, const fs::path& active, int argc, char** argv) {
  const LoadedPayload p = load_checked(loader, active);
  const auto main_fn = symbol_as<gigvane_agent_main_fn>(p, GIGVANE_AGENT_MAIN_SYMBOL);
  const int rc = main_fn(argc, argv);
  if (rc == 0) return;
  const auto last_error = symbol_as<gigvane_agent_last_error_fn>(p, GIGVANE_AGENT_LAST_ERROR_SYMBOL);
  // The last-error symbol is optional; without it, or with empty text, the status number is
  // reported.
  const char* why = last_error ? last_error() : nullptr;
  if (why && *why) throw std::runtime_error(why);
  throw std::runtime_error("the agent's main failed with status " + std::to_string(rc));
}

int selfcheck(PayloadLoader& loader, const fs::path& active) {
  const LoadedPayload p = load_checked(loader, active);
  // The load stage is optional; a non-zero return fails the check with the text the payload wrote.
  if (const auto load_fn = symbol_as<gigvane_agent_load_fn>(p, GIGVANE_AGENT_LOAD_SYMBOL)) {
    std::array<char, 512> err{};
    if (load_fn(err.data(), err.size()) != 0) {
      err.back() = '\0';
      throw std::runtime_error(std::string("the payload failed to load: ") + err.data());
    }
  }
  const auto probe_fn = symbol_as<gigvane_selfcheck_probe_fn>(p, GIGVANE_SELFCHECK_PROBE_SYMBOL);
  if (!probe_fn) throw std::runtime_error("the payload has no " GIGVANE_SELFCHECK_PROBE_SYMBOL);
  const auto version_fn = symbol_as<gigvane_agent_version_fn>(p, GIGVANE_AGENT_VERSION_SYMBOL);
  const char* payload_version_text = version_fn ? version_fn() : nullptr;

  std::string message;
  // A missing host component ends the check with status 1; a failing one is reported and the check
  // goes on.
  for (std::string_view label : kHostComponents) {
    switch (probe(probe_fn, label, message)) {
      case kMissing:
        say("selfcheck: FAIL — not bundled: " + std::string(label) + " (" + message + ")\n");
        return 1;
      case kFailing:
        say("selfcheck: " + std::string(label) + " present but not usable here (" + message + ")\n");
        break;
      case kUsable:
        break;
    }
  }
  // Reached only when no host component is missing; the payload part stays empty when the payload
  // exports no version.
  say("selfcheck OK: host " + std::string(HOST_VERSION) + ", payload " +
      (payload_version_text ? payload_version_text : "") + "\n");

  std::string note;
  for (std::string_view label : kAmpComponents) {
    switch (probe(probe_fn, label, message)) {
      case kMissing:
        say("selfcheck amp: FAIL — not bundled: " + std::string(label) + " (" + message + ")\n");
        return 1;
      case kFailing:
        // Only the last failing amp component's message is kept for the closing line.
        note = std::string(label) + ": " + message;
        break;
      case kUsable:
        break;
    }
  }
  say("selfcheck amp: OK" + (note.empty() ? std::string() : " (runtime note: " + note + ")") + "\n");
  return 0;
}

}  // namespace gv::host
