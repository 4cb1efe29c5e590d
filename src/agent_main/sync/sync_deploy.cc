/*
 * Deploys a library from the cloud onto a device. revod_deploy checks the request, claims the sync
 * and starts deploy_worker on a daemon thread. The worker downloads to a partial file, checks that
 * it holds "bbeatdb" and moves it over the kept library. It then finds and connects the device,
 * runs the firmware check and restores the library. Each phase is published in the deploy status
 * record, and every failure goes through fail_job with the partial file's path. The firmware check
 * waits on the confirmation gate until deploy_confirm answers or the time runs out.
 */
#include "agent_main/sync/sync_deploy.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "agent_main/access/device_access.h"
#include "agent_main/access/device_select.h"
#include "agent_main/core/cloud_endpoints.h"
#include "agent_main/core/core_crash_point.h"
#include "agent_main/sync/sync_archive.h"
#include "agent_main/sync/sync_download.h"
#include "agent_main/sync/sync_state.h"
#include "common/daemon_thread.h"
#include "common/log.h"
#include "platform/files.h"
#include "platform/zip_archive.h"

namespace gv::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTitle = "gigvane → R.Evod";

std::string or_unknown(const std::string& v) { return v.empty() ? "unknown" : v; }

// The library's version from the archive's "bbeatdb", read from a temporary
// copy rather than from memory; "" when unreadable.
std::string library_version(const fs::path& archive) {
  // A missing "bbeatdb" member, or any std::exception while extracting or reading it, gives "".
  try {
    const ZipReader zip(archive);
    const TempFile image("gigvane-db", {});
    zip.extract_member("bbeatdb", image.path());
    return db_config_version_at(image.path());
  } catch (const std::exception&) {
    return "";
  }
}

std::string device_version(device::REvodDevice& dev) {
  try {
    // When the device returns no image (an empty optional), the version is "".
    const auto image = dev.get_bytes("/database");
    return image ? db_config_version(*image) : "";
  } catch (const std::exception&) {
    return "";
  }
}

void firmware_check(device::REvodDevice& dev, const fs::path& archive, double wait_seconds) {
  const std::string lib = library_version(archive);
  const std::string dev_v = device_version(dev);
  // Only equal, non-empty versions pass without a question. For example, library "2.1" with an
  // unreadable device version "" asks the user, and the device version is shown as "unknown".
  if (!lib.empty() && lib == dev_v) return;

  open_confirmation(lib, dev_v);
  notify("Firmware differs — open gigvane to confirm the restore.", kTitle);
  const std::optional<bool> answer = await_confirmation(std::chrono::duration<double>(wait_seconds));
  // Running out of time ends the deploy just as a refusal does, only with a different message.
  if (!answer) throw std::runtime_error("Timed out waiting for the firmware-mismatch confirmation.");
  if (!*answer) {
    throw std::runtime_error("Cancelled — the R.Evod firmware (" + or_unknown(dev_v) + ") differs from this library (" +
                             or_unknown(lib) + ") and the restore wasn't confirmed.");
  }
}

void deploy_worker(const std::string& base, const std::string& ticket, const std::string& host, int scope) {
  StatusRecord& st = deploy_status();
  const SyncConfig config = sync_config();
  const fs::path partial = config.deploy_dir / kPartialLibraryFile;
  const fs::path backup = config.deploy_dir / kLibraryFile;

  // The counters are reset in their own set, before the phase fields are published.
  st.set({{"dl_done", 0}, {"dl_total", 0}, {"up_done", 0}, {"up_total", 0}});
  st.set({{"active", true},
          {"phase", "download"},
          {"error", nullptr},
          {"finished", false},
          {"device", host.empty() ? Json(nullptr) : Json(host)},
          {"detail", "Downloading library from the cloud…"}});
  notify("Deploy started — downloading your library…", kTitle);
  try {
    fs::create_directories(config.deploy_dir);
    download(library_backup_url(base, ticket), partial);
    crash_point("deploy.downloaded");

    // The earlier library is replaced only by a verified one.
    st.set({{"phase", "verify"}, {"detail", "Verifying download…"}});
    {
      const ZipReader zip(partial);
      if (!zip.contains("bbeatdb")) {
        throw std::runtime_error("the downloaded library is incomplete (no database) — please retry");
      }
    }
    std::error_code ec;
    // replace_file reports through `ec` rather than throwing, and the error is turned into a
    // deploy failure here.
    replace_file(partial, backup, ec);
    if (ec) throw std::runtime_error("cannot keep the downloaded library: " + ec.message());
    crash_point("deploy.replaced");

    st.set({{"phase", "device"}, {"detail", "Finding your R.Evod on the network…"}});
    // A live apply's device work goes first; the worker waits for it.
    device_access().wait_for_apply();
    std::optional<device::REvodDevice> dev = select_device(host, scope);
    if (!dev) throw std::runtime_error("No R.Evod found on your network. Put it on the same Wi-Fi and try again.");
    if (!dev->reachable()) {
      throw std::runtime_error("Found a R.Evod but couldn't reach it — check the network and try again.");
    }

    st.set({{"phase", "connect"}, {"detail", "Connecting to the R.Evod…"}, {"device", dev->host}});
    // A failed connect ends the deploy before the firmware check, so it never reaches the re-lock
    // below.
    if (!dev->connect(6)) {
      throw std::runtime_error(
          "Couldn't put the R.Evod in transfer mode. Make sure it's on the home screen (not playing), then retry.");
    }

    // A cancelled or unanswered confirmation leaves the device locked again;
    // the restore re-locks on its own failures, and a device that took the
    // whole library reboots.
    try {
      // The kept library, which is now the verified download, is both checked and restored.
      firmware_check(*dev, backup, config.confirm_seconds);
    } catch (...) {
      relock_quietly(*dev);
      throw;
    }

    st.set({{"phase", "restore"}, {"detail", "Sending your library to the R.Evod…"}});
    notify("Uploading your library to the R.Evod…", kTitle);
    restore(backup, *dev);

    // This happens only on success; on every failure path, `partial` goes to fail_job instead.
    remove_quietly(partial);
    st.set({{"active", false},
            {"finished", true},
            {"phase", "done"},
            {"detail", "Done — the R.Evod is rebooting with your library."}});
    notify("✓ Deployed. The R.Evod is rebooting with your library.", kTitle);
  } catch (const std::exception& e) {
    fail_job(st, partial, e.what(), JobFailure{"Deploy failed: ", kTitle, "deploy failed: "});
  } catch (...) {
    // A non-standard exception is reported with the same prefixes and the text "unknown failure".
    fail_job(st, partial, "unknown failure", JobFailure{"Deploy failed: ", kTitle, "deploy failed: "});
  }
}

}  // namespace

Json revod_deploy(const Json& body) {
  // Trailing slashes are removed before the trust check, so a base with them and the same base
  // without them are judged alike.
  const std::string base = without_trailing_slashes(text_member(body, "base"));
  const std::string ticket = text_member(body, "ticket");
  const std::string host = host_of(body);
  const int scope = scope_of(body);
  if (base.empty() || ticket.empty()) return Json{{"error", "missing base/ticket"}};
  // The checks run in this order: missing fields, trust, then the claim. So a refused request
  // never claims the sync.
  if (!trusted_base(sync_config().settings, base)) return Json{{"error", "untrusted server"}};
  if (!claim_sync(deploy_status())) return Json{{"error", "A R.Evod sync is already running"}};
  try {
    // The worker gets its own copies of the request values, because it runs on after this call
    // returns.
    start_daemon("gv-deploy", [base, ticket, host, scope] { deploy_worker(base, ticket, host, scope); });
  } catch (const std::exception& e) {
    // When the thread cannot be started, the claimed record is marked inactive with the error, and
    // the same text is returned.
    deploy_status().set({{"active", false}, {"phase", "error"}, {"error", e.what()}, {"detail", e.what()}});
    return Json{{"error", e.what()}};
  }
  return Json{{"ok", true}, {"started", true}};
}

void open_confirmation(const std::string& lib_version, const std::string& dev_version) {
  // The gate is cleared before anything below is published.
  deploy_gate().clear();
  deploy_status().set({{"phase", "confirm"},
                       {"needs_confirm", true},
                       {"confirm_ok", false},
                       {"lib_version", or_unknown(lib_version)},
                       {"dev_version", or_unknown(dev_version)},
                       {"detail", "Firmware check — waiting for your confirmation…"}});
}

std::optional<bool> await_confirmation(std::chrono::duration<double> limit) {
  (void)deploy_gate().wait_for(limit);
  std::optional<bool> answer;
  deploy_status().update([&](Json& rec) {
    rec["needs_confirm"] = false;
    // The route sets the gate in the same step as its check of needs_confirm,
    // so an answer that passed that check is seen here even when it came as
    // the wait ran out.
    if (deploy_gate().is_set()) answer = rec["confirm_ok"] == Json(true);
  });
  return answer;
}

Reply deploy_confirm(const Json& body) {
  // A body that is not an object, or one without "ok", is still taken as an answer, and counts as
  // no.
  const bool ok = body.is_object() && body.contains("ok") && truthy(body["ok"]);
  bool taken = false;
  deploy_status().update([&](Json& rec) {
    // With no wait open, including one that await_confirmation has just ended, nothing is written
    // and the gate stays unset.
    if (rec["needs_confirm"] != Json(true)) return;
    rec["confirm_ok"] = ok;
    deploy_gate().set();
    taken = true;
  });
  if (!taken) return Reply(Json{{"error", "no deploy is waiting for confirmation"}}, 409);
  return Reply(Json{{"ok", true}});
}

}  // namespace gv::agent
