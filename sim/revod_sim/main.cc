// revod-sim: a stand-in R.Evod on the desk or in a test network namespace.
//
//   revod-sim --sample                       API on [::]:8080, WebSocket on 8888
//   revod-sim --db lib.db --port 9000        a persistent library, WebSocket on 58888
//   revod-sim --mdns-only --iface veth1      only the mDNS responder
//   revod-sim --sample --fail /upload:status:503x2 --fail gql:closeRestore:drop_after

#include <signal.h>

#include <ctime>
#include <iostream>

#include <CLI/CLI.hpp>

#include "revod_sim/revod_sim.h"

namespace {

// Parses the --clock text as UTC. The text must end right after the seconds or at a 'Z'; anything
// else raises a ValidationError, which the catch in main reports before exiting with 1. timegm
// reads the fields as UTC, where mktime would apply the local time zone.
std::chrono::system_clock::time_point parse_utc(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || (*end != '\0' && *end != 'Z')) throw CLI::ValidationError("--clock", "expected YYYY-MM-DDTHH:MM:SSZ");
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"revod-sim: a simulated R.Evod stem player"};
  gv::sim::Options o;
  o.listen = "::";
  o.port = 8080;
  // -1 means the port is chosen by the API port: 8888 when the API is on 8080, otherwise 58888.
  o.ws_port = -1;
  std::string mdns = "off";
  bool mdns_only = false, no_token_check = false, keep_answer = false, lax_wav = false;
  bool mdns_no_v4 = false, mdns_no_v6 = false;
  long long reboot_ms = 2000;
  std::vector<std::string> faults;
  std::string clock;
  long long clock_offset = 0;

  app.add_option("--listen", o.listen, "address to listen on (::, 0.0.0.0, 127.0.0.1, fe80::1%eth0)")
      ->capture_default_str();
  app.add_option("--port", o.port, "API port (0: any free port)")->capture_default_str();
  app.add_option("--ws-port", o.ws_port, "WebSocket port (-1: 8888 for API port 8080, else 58888)")
      ->capture_default_str();
  app.add_option("--db", o.db, "library database file (created when missing)");
  app.add_option("--data-dir", o.data_dir, "folder for track, media, MIDI and PDF files (default <db>.files)");
  app.add_flag("--sample", o.sample, "seed the sample library into an empty database");
  app.add_option("--version", o.firmware_version, "firmware version of a new database")->capture_default_str();
  app.add_option("--mdns", mdns, "mDNS responder on or off")->check(CLI::IsMember({"on", "off"}))->capture_default_str();
  app.add_flag("--mdns-only", mdns_only, "run only the mDNS responder");
  app.add_option("--iface", o.mdns.interfaces, "interface(s) the responder serves (default: all)");
  app.add_option("--mdns-port", o.mdns.port, "mDNS group port")->capture_default_str();
  app.add_option("--service", o.mdns.service, "service name answered")->capture_default_str();
  app.add_option("--instance", o.mdns.instance, "instance name in the answer")->capture_default_str();
  app.add_flag("--mdns-no-ipv4", mdns_no_v4, "do not join 224.0.0.251");
  app.add_flag("--mdns-no-ipv6", mdns_no_v6, "do not join ff02::fb");
  app.add_option("--fail", faults, "fault TARGET:KIND[:ARG][xN][+SKIP][%EVERY], e.g. /upload:status:503x2");
  app.add_option("--transfer-failures", o.transfer_failures, "the first N /transfer_mode requests do not engage");
  app.add_flag("--stuck-until-exit", o.stuck_until_exit, "/transfer_mode does not engage before /exit_transfer_mode");
  app.add_flag("--playing", o.playing, "start playing (transfer mode refused)");
  long long reenter_ms = 0;
  app.add_option("--reenter-guard-ms", reenter_ms, "re-entering this soon after a session sticks until an exit");
  app.add_flag("--no-token-check", no_token_check, "accept any /transfer_mode token");
  app.add_flag("--answer-close-restore", keep_answer, "answer closeRestore before rebooting");
  app.add_option("--reboot-ms", reboot_ms, "reboot time after a restore")->capture_default_str();
  app.add_flag("--lax-wav", lax_wav, "accept track uploads that are not WAV files");
  app.add_option("--clock", clock, "fixed device clock, YYYY-MM-DDTHH:MM:SSZ");
  app.add_option("--clock-offset", clock_offset, "device clock offset from the host's, seconds");
  app.add_flag("--verbose", o.verbose, "one line per request on stderr");
  CLI11_PARSE(app, argc, argv);

  // --mdns-only forces the responder on and turns off both the HTTP API and the WebSocket server.
  o.mdns.enabled = mdns == "on" || mdns_only;
  o.mdns.ipv4 = !mdns_no_v4;
  o.mdns.ipv6 = !mdns_no_v6;
  o.http = o.websocket = !mdns_only;
  // The command line offers negative flags, and these lines turn them back into the positive
  // options; with no flags given, tokens are checked, the closeRestore answer is dropped and
  // uploads must be WAV.
  o.check_token = !no_token_check;
  o.drop_close_restore_answer = !keep_answer;
  o.strict_wav = !lax_wav;
  o.reboot_delay = std::chrono::milliseconds(reboot_ms);
  o.reenter_guard = std::chrono::milliseconds(reenter_ms);
  // A default library file is used only when the API runs.
  if (o.db.empty() && !mdns_only) o.db = "revod-sim.db";
  o.log_body_budget = 0;  // nobody reads the request log of the program: keep no bodies

  // Signals are taken by sigwait below, on this thread only.
  sigset_t set;
  // The mask is set before the simulator starts any threads, because threads inherit it; SIGINT
  // and SIGTERM then wait for sigwait here and do not end the process abruptly.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    gv::sim::RevodSim sim(o);
    // Faults and clock settings are applied before start().
    for (const std::string& f : faults) sim.add_fault(gv::sim::parse_fault(f));
    if (!clock.empty()) sim.set_clock(parse_utc(clock));
    // The offset is always applied; with no --clock-offset it is zero.
    sim.set_clock_offset(std::chrono::seconds(clock_offset));
    sim.start();
    if (!mdns_only) {
      // The ports are read after start(), because port 0 asks for any free port and sim.port()
      // reports the one actually bound.
      std::cout << "revod-sim: API on " << o.listen << " port " << sim.port() << ", WebSocket port " << sim.ws_port()
                << ", library " << sim.db_path().string() << std::endl;
    }
    if (o.mdns.enabled) {
      std::cout << "revod-sim: mDNS responder for " << o.mdns.service << " on port " << sim.mdns_port() << std::endl;
    }
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives, then stops the simulator before returning 0.
    sigwait(&set, &sig);
    sim.stop();
  } catch (const std::exception& e) {
    // Errors from parse_fault, parse_utc or the simulator itself end up here, and the program
    // exits with status 1.
    std::cerr << "revod-sim: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
