/*
 * Helpers that let a benchmark run the real agent in isolation over loopback. call performs one
 * blocking HTTP/1.0 exchange and parses its status and body. agent_env builds the agent's
 * environment from this process's own, with its folders, ports and allowed origins pointed at a
 * scratch box. spawn_agent starts the agent with that environment, and wait_ping polls until it
 * answers. AgentWorld ties these together: prepare_agent must run before spawn_agent, because it
 * creates the folders and picks the port the environment carries. start_loopback_device brings up
 * the device simulator with sine-wave stems, and leftovers lists the temporary files found under
 * the box.
 */
#include "rig/agent_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "platform/files.h"
#include "revod_sim/sim_media.h"
#include "support/loopback.h"

// The process environment; agent_env copies every variable from it before overriding some.
extern char** environ;

namespace gv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Time is measured from before the socket is made, so ms covers connect, send and the whole read.
// HTTP/1.0 without keep-alive lets the read loop end when recv returns 0, with no Content-Length
// parsing. Any failure leaves answered false and status 0.
Answer call(int port, const std::string& method, const std::string& path, const std::string& body,
            std::chrono::milliseconds limit) {
  Answer a;
  const auto t0 = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket failure returns before ms is set, so ms stays 0 in that case only.
  if (fd < 0) return a;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Every request carries the editor Origin header; only POST also gets a JSON Content-Type and
    // a Content-Length.
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nOrigin: " + kEditorOrigin + "\r\n";
    if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
      // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE. A failed send only stops
      // the write, and whatever reply arrives is still read.
      const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // The deadline counts from t0, so the time spent connecting and sending comes out of the read
    // budget.
    const auto end = t0 + limit;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // Each poll waits at most one second or the time left, so the deadline is checked at least
      // once a second. A timeout leaves revents 0 and the loop goes round again.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0) break;
      if (p.revents == 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // End of stream or an error ends the read, and what arrived so far is parsed.
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  a.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Only a reply that starts with HTTP/ is parsed; otherwise answered stays false, although ms is
  // set.
  if (raw.rfind("HTTP/", 0) != 0) return a;
  const size_t sp = raw.find(' ');
  // atoi reads the digits after the first space, so "HTTP/1.0 200 OK" gives 200. A code that is
  // not numeric gives 0, which leaves answered false.
  a.status = std::atoi(raw.c_str() + sp + 1);
  a.answered = a.status > 0;
  const size_t blank = raw.find("\r\n\r\n");
  // Without a blank line the body stays empty, even though the status was read.
  if (blank != std::string::npos) a.body = raw.substr(blank + 4);
  return a;
}

// Parse errors and values that are not objects, such as arrays or numbers, both come back as an
// empty object. Callers can then use value() with defaults without checking first.
Json json_object(const std::string& text) {
  try {
    Json j = parse_json(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

void AgentDirs::create() const {
  // create_directories does not fail on folders that already exist, so create can run again on the
  // same box.
  for (const fs::path& d : {home(), data(), config(), tmp()}) fs::create_directories(d);
}

std::map<std::string, std::string> agent_env(const AgentDirs& dirs, int port, int tls_port,
                                             const std::string& cloud_base, const fs::path& ca_file) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    // Entries without '=' are skipped; for a name that appears twice, the later entry wins.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // None of these, if set in the shell that runs the benchmark, is passed on to the agent.
  // Dropping DISPLAY and WAYLAND_DISPLAY leaves it without a graphical session.
  for (const char* drop : {"GIGVANE_PAYLOAD_DIR", "GIGVANE_PAYLOAD_FILE", "GIGVANE_AMP_HTML", "GIGVANE_AUTOUPDATED",
                           "GIGVANE_ROLLED_BACK", "GIGVANE_CRASH_AT", "DISPLAY", "WAYLAND_DISPLAY"}) {
    env.erase(drop);
  }
  // Home, XDG folders and TMPDIR all point into the box, which is where leftovers later looks.
  env["HOME"] = dirs.home().string();
  env["XDG_DATA_HOME"] = dirs.data().string();
  env["XDG_CONFIG_HOME"] = dirs.config().string();
  env["TMPDIR"] = dirs.tmp().string();
  env["GIGVANE_NOTRAY"] = "1";
  // The TLS port is passed separately from the API port; prepare_agent picks both with free_port.
  env["GIGVANE_PORT"] = std::to_string(port);
  env["GIGVANE_TLS_PORT"] = std::to_string(tls_port);
  // Three origins, the main site first: the agent's update, model pack and
  // certificate checks go to the cloud simulator too, never off the machine.
  env["GIGVANE_ALLOWED_ORIGINS"] = cloud_base + "," + kEditorOrigin + ",https://direct.gigvane.app";
  // Points the agent's TLS checks at the cloud simulator's CA file.
  env["SSL_CERT_FILE"] = ca_file.string();
  return env;
}

// Standard input comes from /dev/null, and standard output is opened for appending at out, so
// repeated starts add to one log. The environment strings live in env_text until posix_spawn
// returns, which is why envp points into that vector. argv holds only the executable path.
pid_t spawn_agent(const fs::path& exe, const std::map<std::string, std::string>& env, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so descriptor 2 becomes a copy of the log just opened as descriptor
  // 1.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // exe is used as a path and is not searched for in PATH. A nonzero return is an error code,
  // which is turned into an exception.
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + exe.string());
  return pid;
}

// Each attempt may take up to 2 s, so the total can run past limit by about one attempt. After
// each failed attempt it waits 100 ms.
bool wait_ping(int port, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (call(port, "GET", "/ping", "", std::chrono::seconds(2)).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// library is built from cloud, which works because cloud is declared before library in AgentWorld.
// Reordering those members would hand library a simulator that is not yet constructed.
AgentWorld::AgentWorld(std::string_view box_prefix, const std::string& ticket)
    : box(box_prefix), library(cloud, ticket) {}

void AgentWorld::start_device(std::mt19937& rng, double stem_seconds) {
  dev = start_loopback_device(rng, stem_seconds);
  // dev_host is the simulator's listen address, the host named in the agent's device requests.
  dev_host = dev->options().listen;
}

std::map<std::string, std::string> AgentWorld::prepare_agent() {
  dirs.create();
  // port is kept on the world for later calls; the TLS port is picked here but not stored.
  port = test::free_port();
  return agent_env(dirs, port, test::free_port(), cloud.base_url(), cloud.ca_file());
}

// Tries up to 20 random addresses, each octet from 2 to 250, on port 8080. A start that throws
// moves on to the next address; after 20 failures the function throws.
std::unique_ptr<sim::RevodSim> start_loopback_device(std::mt19937& rng, double stem_seconds) {
  std::unique_ptr<sim::RevodSim> dev;
  std::uniform_int_distribution<int> octet(2, 250);
  for (int attempt = 0; attempt < 20 && !dev; ++attempt) {
    const std::string host =
        "127." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng)) + "." + std::to_string(octet(rng));
    auto d = std::make_unique<sim::RevodSim>(sim::Options{.listen = host,
                                                          .port = 8080,
                                                          .ws_port = 0,
                                                          .sample = true,
                                                          .reboot_delay = std::chrono::milliseconds(200),
                                                          .log_body_budget = 8u << 20});
    try {
      d->start();
      dev = std::move(d);
    } catch (const std::exception&) {
    }
  }
  if (!dev) throw std::runtime_error("no loopback address for the device simulator");
  // Each track gets its own tone, rising by a factor of 1.25 from 110: 110, 137.5, 171.875 and so
  // on, so no two stems hold the same content.
  double tone = 110;
  for (const Json& t : dev->query("SELECT id FROM tracks")) {
    write_file(dev->track_file(t["id"].get<long long>()), sim::make_sine_wav(tone, stem_seconds));
    tone *= 1.25;
  }
  return dev;
}

namespace {

// A replacing write's temporary file: "." + a name + "." + six characters.
bool write_temporary(const std::string& name) {
  // The minimum of 9 characters is the leading dot, a name of at least one character, the dot and
  // six more. For ".lib.json.Ab12Cd" the last dot sits 7 from the end, so it matches. A name whose
  // only dot is the leading one does not match.
  if (name.size() < 9 || name[0] != '.') return false;
  const size_t dot = name.rfind('.');
  return dot != 0 && name.size() - dot == 7;
}

// Looks only at the direct entries of dir, not inside subfolders. A missing or unreadable dir
// leaves out unchanged, because the error code ends the loop. unwanted gets the bare file name,
// and matches are stored relative to box.
void add_entries(const fs::path& dir, const fs::path& box, std::vector<std::string>& out, auto&& unwanted) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (unwanted(it->path().filename().string())) out.push_back(it->path().lexically_relative(box).string());
  }
}

}  // namespace

std::vector<std::string> leftovers(const AgentDirs& dirs) {
  std::vector<std::string> out;
  std::error_code ec;
  // Everything under tmp counts, folders included and at any depth; a missing tmp adds nothing.
  for (auto it = fs::recursive_directory_iterator(dirs.tmp(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dirs.box).string());
  }
  // In the deploy folder, any entry other than library.backup is a leftover.
  add_entries(dirs.deploy(), dirs.box, out, [](const std::string& n) { return n != "library.backup"; });
  add_entries(dirs.home() / "gigvane", dirs.box, out, write_temporary);
  // In the models folder, the download archive and the temporaries of replacing writes count.
  add_entries(dirs.models(), dirs.box, out,
              [](const std::string& n) { return n == ".download.zip" || write_temporary(n); });
  // In the payload folder, these count: names ending in .part, .staging or .retired, names
  // containing .tmp anywhere, and replacing-write temporaries.
  add_entries(dirs.payload(), dirs.box, out, [](const std::string& n) {
    const auto ends = [&n](std::string_view tail) {
      return n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends(".part") || ends(".staging") || ends(".retired") || n.find(".tmp") != std::string::npos ||
           write_temporary(n);
  });
  // Sorted so that reports list leftovers in a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace gv::bench
