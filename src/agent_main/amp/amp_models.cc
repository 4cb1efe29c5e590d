/*
 * Downloads and installs the amp model pack on a worker thread: it fetches the manifest, downloads
 * the zip while reporting progress into the shared record, checks the SHA-256 digest, unpacks into
 * a staging folder, keeps files of the installed pack that the new one lacks, writes the version
 * marker and swaps the staged folder into place, then publishes the folder. The record, guarded by
 * `mu_`, is what `status` reports, and `download` starts no second worker while one is downloading
 * or extracting. `recover_models_folder` tidies what a dead run left, judging a staged folder
 * complete by a non-empty marker.
 */
#include "agent_main/amp/amp_models.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "agent_main/core/core_crash_point.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_download.h"
#include "platform/zip_archive.h"

namespace gv::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".installed";
constexpr std::string_view kDownload = ".download.zip";
// 256 KiB per chunk written to the download file.
constexpr size_t kModelsChunkBytes = 262144;

// What the worker takes from the manifest.
struct Manifest {
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string version;
  long long amps = 0;
  long long cabs = 0;
};

std::string required_text(const Json& m, const char* name) {
  const auto it = m.find(name);
  // Missing or null reads as absent; a non-text or empty value gets the other message.
  if (it == m.end() || it->is_null()) {
    throw std::runtime_error(std::string("The models manifest has no “") + name + "”.");
  }
  if (!it->is_string() || it->get<std::string>().empty()) {
    throw std::runtime_error(std::string("The models manifest's “") + name + "” is not a text.");
  }
  return it->get<std::string>();
}

// A whole number, 0 when missing; numeric text counts too.
long long whole_number(const Json& m, const char* name) {
  const auto it = m.find(name);
  if (it == m.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  // A real is truncated toward zero: 3.7 gives 3.
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    const std::string t(trim(it->get<std::string>()));
    // Only digits pass, so "-5" or "1e3" throws; a value too large for stoll is caught and also
    // ends in the throw below.
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      try {
        return std::stoll(t);
      } catch (const std::exception&) {
      }
    }
  }
  throw std::runtime_error(std::string("The models manifest's “") + name + "” is not a whole number.");
}

Manifest read_manifest(const std::string& text) {
  Json m;
  try {
    m = parse_json(text);
  } catch (const std::exception&) {
    throw std::runtime_error("The models manifest is not valid JSON.");
  }
  if (!m.is_object()) throw std::runtime_error("The models manifest is not a JSON object.");
  Manifest out;
  out.url = required_text(m, "url");
  out.sha256 = required_text(m, "sha256");
  // A negative size is clamped to 0, and 0 turns off progress reporting in `work`.
  out.bytes = static_cast<std::uint64_t>(std::max(0LL, whole_number(m, "bytes")));
  if (const auto v = m.find("version"); v != m.end() && !v->is_null()) {
    // A version given as another JSON value is kept as its JSON text, e.g. 2 becomes "2".
    out.version = v->is_string() ? v->get<std::string>() : json_text(*v);
  }
  out.amps = whole_number(m, "amps");
  out.cabs = whole_number(m, "cabs");
  return out;
}

// `rel` is relative to the models folder: only the download and the marker at its top count.
bool own_file(const fs::path& rel) { return rel == fs::path(kDownload) || rel == fs::path(kMarker); }

// Files of the installed pack that the new one lacks stay: they join the
// staged tree as hard links (copies where links cannot be made), so the
// installed files are never written to.
void keep_earlier_files(const fs::path& installed, const fs::path& staged) {
  std::error_code ec;
  if (!fs::is_directory(installed, ec)) return;
  for (auto it = fs::recursive_directory_iterator(installed, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    // Symlinks and anything but regular files are not carried over.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const fs::path rel = it->path().lexically_relative(installed);
    const fs::path dest = staged / rel;
    // A file the new pack already has is left as unpacked.
    if (own_file(rel) || fs::exists(dest, entry_ec)) continue;
    fs::create_directories(dest.parent_path());
    fs::create_hard_link(it->path(), dest, entry_ec);
    // A failed hard link falls back to a copy, which throws when it fails too.
    if (entry_ec) fs::copy_file(it->path(), dest);
  }
  // An error while walking the installed tree fails the whole install.
  if (ec) throw std::runtime_error("cannot read the installed models: " + ec.message());
}

}  // namespace

Json AmpModelsRecord::to_json() const {
  return Json{{"status", status}, {"pct", pct},         {"bytes", bytes},
              {"total", total},   {"version", version}, {"error", error}};
}

fs::path amp_models_dir(std::string_view payload_dir, const fs::path& home) {
  // A payload folder takes precedence; otherwise the folder goes under the home directory.
  if (!payload_dir.empty()) return fs::path(payload_dir) / "amp-models";
  return home / "gigvane" / "amp-models";
}

std::string amp_models_installed_version(const fs::path& dir) {
  try {
    // Any read failure gives empty text, which the callers read as not installed.
    return std::string(trim(read_file(dir / kMarker)));
  } catch (...) {
    return {};
  }
}

AmpModels::AmpModels(AmpModelsConfig cfg) : cfg_(std::move(cfg)) {}

AmpModelsRecord AmpModels::record() const {
  std::lock_guard lock(mu_);
  return rec_;
}

bool AmpModels::activate() {
  // Nothing is published when no marker names an installed pack.
  if (amp_models_installed_version(cfg_.dir).empty()) return false;
  if (cfg_.publish_dir) cfg_.publish_dir(cfg_.dir);
  return true;
}

Json AmpModels::status() const {
  const AmpModelsRecord copy = record();
  const std::string installed = amp_models_installed_version(cfg_.dir);
  Json out = copy.to_json();
  // An installed pack reads as ready while no run has reported or the last one failed; the error
  // text is still included.
  if (!installed.empty() && (copy.status == "unknown" || copy.status == "error")) out["status"] = "ready";
  out["installed"] = installed;
  out["dir"] = cfg_.dir.string();
  return out;
}

Json AmpModels::download() {
  {
    std::lock_guard lock(mu_);
    // A run in progress is answered with its own record instead of starting another.
    if (rec_.status == "downloading" || rec_.status == "extracting") {
      Json running = rec_.to_json();
      running["installed"] = amp_models_installed_version(cfg_.dir);
      return running;
    }
    // Set under the lock before the thread starts, so a concurrent call sees the run at once.
    rec_.status = "downloading";
    rec_.pct = 0;
    rec_.bytes = 0;
    rec_.error.clear();
  }
  try {
    // A thread that cannot start leaves the record in error rather than stuck in downloading.
    cfg_.start_thread([this] { run_worker(); });
  } catch (const std::exception& e) {
    const std::string msg = std::string("Couldn't start the download: ") + e.what();
    update([&](AmpModelsRecord& r) {
      r.status = "error";
      r.error = msg;
    });
    log("amp models download failed: " + msg);
  }
  return status();
}

void unpack_models_pack(const fs::path& zip, const fs::path& dir) {
  try {
    // The marker and the download itself are this folder's own files; a
    // member landing on either is as unsafe as one landing outside.
    ZipReader(zip).extract_in_order(dir,
                                    [](std::string_view name) { return own_file(fs::path(name).lexically_normal()); });
  } catch (const ZipUnsafeMember& e) {
    // Unsafe members, including ones landing on the download or the marker, fail the install with
    // the member's name.
    throw std::runtime_error("unsafe path in pack: " + e.name());
  }
}

void AmpModels::run_worker() noexcept {
  try {
    work();
    return;
  } catch (const std::exception& e) {
    const std::string msg = e.what();
    update([&](AmpModelsRecord& r) {
      r.status = "error";
      r.error = msg;
    });
    log("amp models download failed: " + msg);
  } catch (...) {
    update([](AmpModelsRecord& r) {
      r.status = "error";
      r.error = "unknown failure";
    });
    log("amp models download failed: unknown failure");
  }
  // Cleanup runs only after a failure, since success returns above; the installed folder is left
  // as it was.
  remove_tree_quietly(cfg_.dir / kDownload);
  remove_tree_quietly(staging_folder(cfg_.dir));
}

void recover_models_folder(const fs::path& dir) noexcept {
  recover_folder(dir, [](const fs::path& staged) { return !amp_models_installed_version(staged).empty(); });
  remove_tree_quietly(dir / kDownload);
  remove_write_leftovers(dir / kMarker);
}

void AmpModels::work() {
  // The manifest URL and then the pack URL must both pass `trusted`.
  if (!cfg_.trusted || !cfg_.trusted(cfg_.manifest_url)) throw std::runtime_error("untrusted models URL");

  HttpRequest mreq;
  mreq.url = cfg_.manifest_url;
  mreq.idle_timeout = cfg_.manifest_timeout;
  mreq.deadline = std::chrono::steady_clock::now() + cfg_.manifest_timeout;
  // The manifest's overall deadline equals its idle timeout.
  const Manifest m = read_manifest(https_fetch(mreq).body);
  if (!cfg_.trusted(m.url)) throw std::runtime_error("untrusted pack URL");

  update([&](AmpModelsRecord& r) {
    // Resets the whole record, so progress starts from 0 with the manifest's size and version.
    r = AmpModelsRecord{.status = "downloading", .total = m.bytes, .version = m.version};
  });

  fs::create_directories(cfg_.dir);
  const fs::path zip = cfg_.dir / kDownload;
  HttpRequest preq;
  preq.url = m.url;
  preq.idle_timeout = cfg_.pack_idle_timeout;
  preq.deadline = std::chrono::steady_clock::now() + cfg_.pack_deadline;
  crash_point("models.downloading");
  const std::string digest = download_to_file(std::move(preq), zip, kModelsChunkBytes, [&](std::uint64_t done) {
    if (m.bytes == 0) return;
    // Progress stops at 99 until the swap is done: 500 of 1000 bytes gives 50.
    const auto pct = static_cast<int>(std::min<std::uint64_t>(99, done * 100 / m.bytes));
    update([&](AmpModelsRecord& r) {
      r.bytes = done;
      r.pct = pct;
    });
  });
  // The manifest's letters are compared as given: an upper-case digest fails.
  if (digest != m.sha256) throw std::runtime_error("checksum mismatch — download corrupted");

  update([](AmpModelsRecord& r) {
    r.status = "extracting";
    r.pct = 99;
  });
  // The new pack is built whole beside the installed one and then takes its
  // place: the folder holds one pack or the other, and the marker always
  // names the pack it sits in, whenever the process dies.
  const fs::path staged = staging_folder(cfg_.dir);
  // A staging folder left by an earlier run is removed first.
  remove_tree_quietly(staged);
  fs::create_directories(staged);
  unpack_models_pack(zip, staged);
  crash_point("models.unpacked");
  remove_tree_quietly(zip);
  keep_earlier_files(cfg_.dir, staged);
  // The marker is written last, so a staged folder with a marker holds the whole pack.
  write_file(staged / kMarker, m.version);
  crash_point("models.staged");
  replace_folder(cfg_.dir);
  crash_point("models.replaced");
  // The engine reads the new folder only after the swap.
  if (cfg_.publish_dir) cfg_.publish_dir(cfg_.dir);
  update([](AmpModelsRecord& r) {
    r.status = "ready";
    r.pct = 100;
  });
  // The counts come from the manifest, 0 when it gives none.
  notify("Amp models installed (" + std::to_string(m.amps) + " amps, " + std::to_string(m.cabs) + " cabs)");
}

}  // namespace gv::agent
