// revod-cli: drives one R.Evod from the command line with the agent's own
// device client. Results go to standard output as JSON; failures to standard
// error with exit status 1 and the client's own message.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "device/mdns_discovery.h"
#include "device/monitor_player_state.h"
#include "device/revod_device.h"
#include "platform/sqlite.h"

namespace {

using gv::Json;
using gv::device::REvodDevice;

// Set by the SIGINT/SIGTERM handler that only the watch command installs; the watch loop checks it
// once a second.
std::atomic<bool> g_interrupted{false};

// One JSON value per line. endl flushes each line, so watch's snapshots appear as they are
// printed.
void print(const Json& v) { std::cout << gv::json_text(v) << std::endl; }

// Exits instead of throwing, so the catch block in main never sees these failures, and destructors
// of local objects do not run.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(1);
}

Json device_record(const REvodDevice& d) {
  Json rec = Json::object();
  rec["host"] = d.host;
  rec["scope"] = d.scope;
  rec["port"] = d.port;
  rec["timeout"] = d.timeout;
  return rec;
}

// Unlocks the API when it is locked; the device stays unlocked afterwards
// ("revod-cli disconnect" re-locks it).
void ensure_unlocked(REvodDevice& d) {
  // Connects only when authed() reports the API as locked; a failed unlock ends the program.
  if (!d.authed() && !d.connect()) fail("The R.Evod did not unlock its API (transfer mode).");
}

// The tracks row of one track from the device's database, as column -> value.
Json track_row(REvodDevice& d, const std::string& track_wire_id) {
  // The whole database image is downloaded even though only one row is needed.
  const auto image = d.get_bytes("/database", 600);
  if (!image || image->empty()) fail("Could not read the R.Evod's database.");
  long long track_id = 0;
  try {
    // A track wire id is base64 of the decimal id, so "MQ==" decodes to "1", which becomes 1. Text
    // that does not decode to a number fails here.
    track_id = std::stoll(gv::base64_decode(track_wire_id));
  } catch (const std::exception&) {
    fail("Not a track id: " + track_wire_id);
  }
  char tmpl[] = "/tmp/revod-cli-db-XXXXXX";
  // mkstemp creates a file with a unique name. The descriptor is closed at once and the path is
  // reopened by ofstream to write the image.
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) fail("Could not create a temporary file.");
  ::close(fd);
  const std::filesystem::path tmp = tmpl;
  std::ofstream(tmp, std::ios::binary) << *image;
  Json row;
  try {
    gv::SqliteDb db(tmp, gv::SqliteDb::Mode::read_only);
    gv::SqliteStatement st = db.prepare("SELECT * FROM tracks WHERE id = ?");
    st.bind(1, track_id);
    // Without a matching row, row stays null. Text and blob columns both fall to the default case
    // and are read as bytes.
    if (st.step()) {
      row = Json::object();
      for (int i = 0; i < st.column_count(); ++i) {
        const std::string name = st.column_name(i);
        switch (st.column_type(i)) {
          case gv::SqliteType::integer: row[name] = st.column_int(i); break;
          case gv::SqliteType::real: row[name] = st.column_double(i); break;
          case gv::SqliteType::null: row[name] = nullptr; break;
          default: row[name] = st.column_bytes(i);
        }
      }
    }
  } catch (const gv::SqliteError&) {
    // not readable: the track counts as missing below
  }
  // Removal errors are ignored through ec. Removal comes before the missing-row check because fail
  // exits without cleanup.
  std::error_code ec;
  std::filesystem::remove(tmp, ec);
  if (row.is_null()) fail("Track " + track_wire_id + " is not in the R.Evod's database.");
  return row;
}

// Turns a JSON parse error into a failure message that names the argument.
Json parse_arg_json(const std::string& text, const char* what) {
  try {
    return gv::parse_json(text);
  } catch (const std::exception&) {
    fail(std::string("Not valid JSON for ") + what + ": " + text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "revod-cli: drive a R.Evod with the agent's device client.\n"
      "Without --host the device is found by mDNS discovery (IPv6 link-local on every\n"
      "interface, then IPv4). Results are printed to stdout as JSON; failures go to\n"
      "stderr with exit status 1. Commands that read or change the library (database,\n"
      "fetch, upload-*, replace-stem) unlock the API first when it is locked and leave\n"
      "it unlocked: run \"disconnect\" when done. GraphQL commands unlock by themselves."};
  app.require_subcommand(1);
  std::string host;
  int scope = 0;
  int port = 8080;
  double timeout = 15;
  app.add_option("--host", host, "device address (IPv4, IPv6 without zone, or name); omit to discover");
  app.add_option("--scope", scope, "IPv6 scope id (interface index) for a link-local --host")->default_val(0);
  app.add_option("--port", port, "the device's API port")->default_val(8080);
  app.add_option("--timeout", timeout, "idle timeout in seconds for connect, each send and each read")
      ->default_val(15);

  // discover is handled before any device is chosen. It uses its own --wait and --ipv4-only, and
  // ignores --host.
  auto* discover = app.add_subcommand("discover", "find a device by mDNS and print it as JSON (exit 1: nothing found)");
  bool ipv4_only = false;
  double discover_wait = 2.0;
  discover->add_flag("--ipv4-only", ipv4_only, "skip the IPv6 link-local pass");
  discover->add_option("--wait", discover_wait, "seconds to wait for an answer (capped at 0.7 s per interface, 0.8 s per IPv4 address)")
      ->default_val(2.0);
  auto* reachable = app.add_subcommand("reachable", "print whether the API port accepts a request");
  auto* probe = app.add_subcommand("probe", "print the transfer-mode diagnostic record (does not re-lock)");
  auto* connect = app.add_subcommand("connect", "unlock the API (enter transfer mode)");
  auto* disconnect = app.add_subcommand("disconnect", "re-lock the API (leave transfer mode)");
  auto* projects = app.add_subcommand("projects", "list the songs");
  auto* config = app.add_subcommand("config", "print the settings as a name -> value map");
  auto* set_config = app.add_subcommand("set-config", "change one setting");
  std::string cfg_name, cfg_value;
  set_config->add_option("NAME", cfg_name)->required();
  set_config->add_option("VALUE", cfg_value)->required();
  auto* wifi = app.add_subcommand("wifi", "print the network status");
  auto* gql = app.add_subcommand("gql", "send one GraphQL document and print its data");
  std::string gql_doc, gql_vars;
  gql->add_option("DOCUMENT", gql_doc)->required();
  gql->add_option("VARIABLES_JSON", gql_vars, "a JSON object of variables");
  auto* database = app.add_subcommand("database", "save the device database to FILE");
  std::string out_file;
  database->add_option("FILE", out_file)->required();
  auto* fetch = app.add_subcommand("fetch", "stream GET PATH (e.g. /trackfile?track_id=MQ==) into FILE");
  std::string fetch_path;
  fetch->add_option("PATH", fetch_path)->required();
  fetch->add_option("FILE", out_file)->required();
  auto* upload_stem = app.add_subcommand("upload-stem", "add a WAV FILE as a new track NAME of song PROJECT_ID");
  std::string project_id, track_id, in_file, name;
  upload_stem->add_option("PROJECT_ID", project_id)->required();
  upload_stem->add_option("FILE", in_file)->required()->check(CLI::ExistingFile);
  upload_stem->add_option("NAME", name)->required();
  auto* replace_stem =
      app.add_subcommand("replace-stem", "replace track TRACK_ID's audio by FILE, keeping its mix; prints the new id");
  std::optional<long long> target_index;
  replace_stem->add_option("PROJECT_ID", project_id)->required();
  replace_stem->add_option("TRACK_ID", track_id)->required();
  replace_stem->add_option("FILE", in_file)->required()->check(CLI::ExistingFile);
  replace_stem->add_option("TARGET_INDEX", target_index, "0-based position to move the new track to");
  auto* upload_media = app.add_subcommand("upload-media", "stream a media FILE to the library (progress on stderr)");
  upload_media->add_option("FILE", in_file)->required()->check(CLI::ExistingFile);
  double media_length = 0;
  upload_media->add_option("--length", media_length, "media length in seconds")->default_val(0);
  auto* upload_pdf = app.add_subcommand("upload-pdf", "add a PDF chart FILE named NAME to song PROJECT_ID");
  upload_pdf->add_option("PROJECT_ID", project_id)->required();
  upload_pdf->add_option("FILE", in_file)->required()->check(CLI::ExistingFile);
  upload_pdf->add_option("NAME", name)->required();
  auto* watch = app.add_subcommand("watch", "print player-state snapshots as JSON lines, one per second");
  double watch_seconds = 0;
  watch->add_option("SECONDS", watch_seconds, "how long to watch; 0 or absent: until interrupted");
  int ws_port = 0;
  // At 0, the monitor is given the API port rather than an explicit WsPort.
  watch->add_option("--ws-port", ws_port, "WebSocket port (default: 8888 for API port 8080, else 58888)");

  CLI11_PARSE(app, argc, argv);

  try {
    if (discover->parsed()) {
      const auto found = ipv4_only ? gv::device::discover_ipv4(discover_wait) : gv::device::discover(discover_wait);
      if (!found) fail("nothing found");
      print(device_record(*found));
      return 0;
    }
    // Without --host, discovery waits 4 s, and the found device then takes --port and --timeout.
    // --scope only applies together with --host.
    std::optional<REvodDevice> found;
    if (host.empty()) {
      found = gv::device::discover(4.0);
      if (!found) fail("No R.Evod found on your network.");
      found->port = port;
      found->timeout = timeout;
    } else {
      found.emplace(host, scope, port, timeout);
    }
    REvodDevice& dev = *found;

    if (reachable->parsed()) {
      print(Json{{"reachable", dev.reachable()}});
    } else if (probe->parsed()) {
      print(dev.auth_probe());
    } else if (connect->parsed()) {
      if (!dev.connect()) fail("The R.Evod did not unlock its API (transfer mode).");
      print(Json{{"ok", true}});
    } else if (disconnect->parsed()) {
      dev.disconnect();
      print(Json{{"ok", true}});
    } else if (projects->parsed()) {
      print(dev.projects());
    } else if (config->parsed()) {
      print(dev.get_config());
    } else if (set_config->parsed()) {
      dev.set_config(cfg_name, cfg_value);
      print(Json{{"ok", true}});
    } else if (wifi->parsed()) {
      print(dev.wifi_status());
    } else if (gql->parsed()) {
      // Absent variables become an empty object. Valid JSON that is not an object, such as "[1]",
      // is rejected.
      const Json vars = gql_vars.empty() ? Json::object() : parse_arg_json(gql_vars, "VARIABLES_JSON");
      if (!vars.is_object()) fail("VARIABLES_JSON must be a JSON object.");
      const auto data = dev.gql(gql_doc, vars);
      // A gql call that returns no data prints null.
      print(data ? *data : Json(nullptr));
    } else if (database->parsed()) {
      ensure_unlocked(dev);
      const auto image = dev.get_bytes("/database", 600);
      if (!image || image->empty()) fail("Could not read the R.Evod's database.");
      std::ofstream(out_file, std::ios::binary) << *image;
      print(Json{{"ok", true}, {"bytes", image->size()}, {"file", out_file}});
    } else if (fetch->parsed()) {
      ensure_unlocked(dev);
      auto s = dev.stream(fetch_path);
      std::ofstream out(out_file, std::ios::binary);
      int status = 0;
      std::optional<std::uint64_t> expected;
      std::uint64_t total = 0;
      // The status event arrives first. An unparsable content-length is ignored, and any status
      // other than 200 or 206 stops reading before the body. total is taken from each data event,
      // not summed here. OUT is created even when the fetch then fails.
      while (auto ev = s.next()) {
        if (ev->kind == gv::device::StreamEvent::Kind::status) {
          status = ev->status;
          if (auto it = ev->headers.find("content-length"); it != ev->headers.end()) {
            try {
              expected = std::stoull(it->second);
            } catch (const std::exception&) {
            }
          }
          if (status != 200 && status != 206) break;
        } else {
          out.write(ev->data.data(), static_cast<std::streamsize>(ev->data.size()));
          total = ev->total;
        }
      }
      if (status != 200 && status != 206) fail("The R.Evod answered HTTP " + std::to_string(status) + " for " + fetch_path);
      // A short transfer fails, for example when 800 of 1000 announced bytes arrive.
      if (expected && total < *expected) {
        fail("The transfer of " + fetch_path + " ended after " + std::to_string(total) + " of " +
             std::to_string(*expected) + " bytes.");
      }
      print(Json{{"ok", true}, {"status", status}, {"bytes", total}, {"file", out_file}});
    } else if (upload_stem->parsed()) {
      ensure_unlocked(dev);
      print(dev.upload_stem(project_id, in_file, name));
    } else if (replace_stem->parsed()) {
      ensure_unlocked(dev);
      // The current row of the track is read first so that replace_stem can carry its mix over to
      // the new track.
      const Json row = track_row(dev, track_id);
      const std::string new_id = dev.replace_stem(project_id, track_id, in_file, row, target_index);
      print(Json{{"track_id", new_id}});
    } else if (upload_media->parsed()) {
      ensure_unlocked(dev);
      const auto filename = std::filesystem::path(in_file).filename().string();
      // The content type is chosen by a case-sensitive extension match; anything else, including
      // ".MP4", is sent as video/mp4.
      std::string ctype = "video/mp4";
      const auto ext = std::filesystem::path(in_file).extension().string();
      if (ext == ".png") ctype = "image/png";
      if (ext == ".jpg" || ext == ".jpeg") ctype = "image/jpeg";
      if (ext == ".mov") ctype = "video/quicktime";
      const bool tty = ::isatty(2) != 0;
      const Json answer = dev.upload_media(in_file, media_length, filename, ctype,
                                           [tty](std::uint64_t sent, std::uint64_t total) {
                                             // A zero total counts as 100%. Sent 3 of 8 gives 37%,
                                             // drawn as 7 '#'. On a terminal \r redraws one line;
                                             // otherwise each call prints its own line.
                                             const int pct = total ? static_cast<int>(sent * 100 / total) : 100;
                                             const int bars = pct / 5;
                                             std::fprintf(stderr, "%s[%-20s] %3d%% %llu/%llu%s", tty ? "\r" : "",
                                                          std::string(static_cast<size_t>(bars), '#').c_str(), pct,
                                                          static_cast<unsigned long long>(sent),
                                                          static_cast<unsigned long long>(total), tty ? "" : "\n");
                                           });
      // Ends the redrawn bar so the JSON answer starts on a fresh line.
      if (tty) std::fputc('\n', stderr);
      print(answer);
    } else if (upload_pdf->parsed()) {
      ensure_unlocked(dev);
      print(dev.upload_pdf(project_id, in_file, name));
    } else if (watch->parsed()) {
      struct sigaction sa {};
      // A lambda without captures converts to the plain function pointer sa_handler expects.
      // sa_flags stays zero.
      sa.sa_handler = [](int) { g_interrupted = true; };
      ::sigaction(SIGINT, &sa, nullptr);
      ::sigaction(SIGTERM, &sa, nullptr);
      std::optional<gv::device::PlayerStateMonitor> m;
      if (ws_port > 0) {
        m.emplace(dev.host, dev.scope, gv::device::PlayerStateMonitor::WsPort{ws_port});
      } else {
        m.emplace(dev.host, dev.scope, dev.port);
      }
      auto& monitor = *m;
      monitor.start();
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(watch_seconds);
      // Sleeps first and then prints, so an interrupt is noticed only after the current second
      // ends. SECONDS 2.5 prints about three snapshots, and 0 runs until interrupted.
      while (!g_interrupted && (watch_seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        print(monitor.snapshot());
      }
      monitor.stop();
    }
  } catch (const std::exception& e) {
    // Exceptions from the device client, discovery or file handling end the program through fail,
    // with status 1.
    fail(e.what());
  }
  return 0;
}
