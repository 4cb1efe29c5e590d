/*
 * Short device operations on the request thread. revod_devices lists what discovery finds. The
 * settings and Wi-Fi handlers check their body first, then run their device work through
 * device_op, which refuses while a sync runs and serialises them under the device lock. Each
 * device_op answer is either the handler's object or {"error": text}.
 */
#include "agent_main/sync/sync_settings.h"

#include <mutex>
#include <stdexcept>
#include <thread>

#include "agent_main/access/device_access.h"
#include "agent_main/access/device_select.h"
#include "agent_main/sync/sync_state.h"
#include "common/log.h"

namespace gv::agent {

namespace {

// Twelve polls one second apart: a join is watched for about 12 s.
constexpr int kJoinPolls = 12;

// The trimmed text of a member: empty when absent or null; throws when it is
// not text (the route answers 500 with the message).
std::string trimmed_text(const Json& body, const char* name) {
  // A body that is not an object has no members, so every name reads as empty.
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("“") + name + "” must be text.");
  std::string s = it->get<std::string>();
  // Example: "  home \n" becomes "home"; an all-whitespace value becomes empty, which callers
  // answer as "missing".
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::optional<Json> status_or_none(device::REvodDevice& dev) {
  try {
    // A failed status read becomes "none", so the answer still goes out, with a null status.
    return dev.wifi_status();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json or_null(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

bool on_network(const Json& status, const std::string& ssid) {
  // Joined means the status is an object whose ssid_connected equals the requested SSID exactly.
  return status.is_object() && status.contains("ssid_connected") && status["ssid_connected"] == Json(ssid);
}

}  // namespace

Json revod_devices() {
  Json list = Json::array();
  std::optional<device::REvodDevice> dev;
  try {
    const SyncConfig config = sync_config();
    // With no discover function configured, nothing is listed.
    if (config.discover) dev = config.discover(3.0);
  } catch (const std::exception& e) {
    log(std::string("R.Evod discover failed: ") + e.what());
    return list;
  }
  if (!dev) return list;
  bool reachable = false;
  try {
    // A failed reachability check leaves `reachable` false; the device is still listed.
    reachable = dev->reachable();
  } catch (...) {
  }
  list.push_back(Json{{"host", dev->host}, {"scope", dev->scope}, {"port", dev->port}, {"reachable", reachable}});
  return list;
}

Json device_op(const Json& body, const std::function<Json(device::REvodDevice&)>& fn) {
  const std::string kSyncRunning(kSyncRunningRetry);
  // Refused at once when a sync runs, rather than after an apply it waits for.
  if (sync_running()) return Json{{"error", kSyncRunning}};
  // A live apply's device work goes first: this waits for it, without the
  // device lock, and then takes the lock without waiting.
  const std::unique_lock lock = device_access().begin_operation();
  if (!lock.owns_lock()) return Json{{"error", kDeviceBusy}};
  // Checked again now that the lock is held: claim_sync runs under the same lock, so a sync
  // claimed while this waited is seen here.
  if (sync_running()) return Json{{"error", kSyncRunning}};
  try {
    device::REvodDevice dev = open_device(body);
    Json answer;
    try {
      answer = fn(dev);
    } catch (...) {
      // The device is re-locked before the exception becomes {"error": ...} below.
      relock_quietly(dev);
      throw;
    }
    dev.disconnect();
    return answer;
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  } catch (...) {
    return Json{{"error", "unknown failure"}};
  }
}

Json revod_settings_get(const Json& body) {
  return device_op(body, [](device::REvodDevice& dev) {
    Json config = dev.get_config();
    return Json{{"ok", true}, {"config", std::move(config)}, {"wifi", or_null(status_or_none(dev))}};
  });
}

Json revod_settings_set(const Json& body) {
  const std::string name = trimmed_text(body, "name");
  if (name.empty()) return Json{{"error", "missing name"}};
  // An absent value is passed to the device as null.
  const Json value = body.contains("value") ? body["value"] : Json(nullptr);
  return device_op(body, [&](device::REvodDevice& dev) {
    dev.set_config(name, value);
    return Json{{"ok", true}};
  });
}

Json revod_wifi_connect(const Json& body) {
  const std::string ssid = trimmed_text(body, "ssid");
  if (ssid.empty()) return Json{{"error", "missing ssid"}};
  return device_op(body, [&](device::REvodDevice& dev) {
    const auto pw = body.find("password");
    // A non-empty password is sent first. An empty or null password connects without one, and any
    // other type is refused.
    if (pw != body.end() && pw->is_string() && !pw->get<std::string>().empty()) {
      dev.wifi_set_password(ssid, *pw);
    } else if (pw != body.end() && !pw->is_null() && !pw->is_string()) {
      throw std::runtime_error("“password” must be text.");
    }
    dev.wifi_connect(ssid);
    std::optional<Json> last;
    for (int i = 0; i < kJoinPolls; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      last = status_or_none(dev);
      if (last && on_network(*last, ssid)) {
        const Json ip = last->value("ip", Json(""));
        const std::string ip_text = ip.is_string() ? ip.get<std::string>() : "";
        // Stops early only with an address outside 169.254, the link-local range.
        if (!ip_text.empty() && ip_text.rfind("169.254", 0) != 0) break;
      }
    }
    // `ok` needs only the SSID match in the last poll, so it can be true with a link-local address
    // after all twelve polls; a failed last read gives false and a null status.
    return Json{{"ok", last && on_network(*last, ssid)}, {"status", or_null(last)}};
  });
}

Json revod_wifi_forget(const Json& body) {
  const std::string ssid = trimmed_text(body, "ssid");
  if (ssid.empty()) return Json{{"error", "missing ssid"}};
  return device_op(body, [&](device::REvodDevice& dev) {
    dev.wifi_forget(ssid);
    return Json{{"ok", true}, {"status", or_null(status_or_none(dev))}};
  });
}

}  // namespace gv::agent
