/*
 * Runs the engine tests on a private jackd. The server is a child process on the dummy driver,
 * which the constructor polls until a probe client connects and then names as the default server
 * in the environment. Stopping sends SIGTERM, then SIGKILL after about 3 s, and removes the
 * server's files from /dev/shm. JackHarness opens one source and several sink clients that share
 * base_, the frame time of the first armed cycle. The source plays source_ from that frame on, and
 * each sink stores every block at its offset from it, so set_source must come before start() or
 * arm(). rms and zero_cross_freq analyse the recordings.
 */
#include "amp/jack_fixture.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <thread>

namespace gv::amp::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Swallows JACK's error and info messages, so the probe's failed connections while the server
// starts print nothing.
void quiet(const char*) {}

// After the server `name` has ended: what it and its clients left in /dev/shm,
// its sockets and a semaphore for each client still connected when it ended
// (the engine's device watch stays open by design). The names are unique to
// this process, so no other server's files match.
void forget_server_files(const std::string& name) {
  namespace fs = std::filesystem;
  const std::string socket_prefix = "jack_" + name + "_";
  // Semaphore names carry the user id as well as the server name.
  const std::string sem_prefix = "jack_sem." + std::to_string(::getuid()) + "_" + name + "_";
  std::error_code ec;
  // The error_code overloads end the scan quietly if /dev/shm cannot be read, instead of throwing.
  for (fs::directory_iterator it("/dev/shm", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string f = it->path().filename().string();
    std::error_code gone;  // a file another cleanup took first is no failure
    if (f.starts_with(socket_prefix) || f.starts_with(sem_prefix)) fs::remove(it->path(), gone);
  }
}

// JackNoStartServer makes a failed open return null instead of starting some other server; the
// status is ignored.
jack_client_t* open_client(const char* name, const std::string& server) {
  jack_status_t status{};
  return jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                          server.c_str());
}

// A port buffer is handed from the client that wrote it to the one that reads
// it through the JACK server's futexes in shared memory, an order that
// ThreadSanitizer cannot see; without this the writer's clearing of the
// buffer and our read look like a race. The copy is left uninstrumented and
// reads through volatile so that it stays a plain loop.
__attribute__((no_sanitize("thread"), noinline)) void copy_port_buffer(const float* in, float* out,
                                                                      std::size_t n) {
  const volatile float* from = in;
  for (std::size_t j = 0; j < n; ++j) out[j] = from[j];
}

}  // namespace

JackServer::JackServer(int period, int rate, int playback_ports) {
  static int seq = 0;
  // The pid separates processes and the static counter separates servers within one process.
  name_ = "gvamp" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
  jack_set_error_function(&quiet);
  jack_set_info_function(&quiet);
  const std::string p = std::to_string(period);
  const std::string r = std::to_string(rate);
  const std::string outs = std::to_string(playback_ports);
  std::vector<std::string> args = {"jackd", "-n", name_, "-S"};
  // Only root gets realtime scheduling at priority 70; others run without realtime.
  if (::geteuid() == 0) {
    args.insert(args.end(), {"-R", "-P", "70"});
  } else {
    args.emplace_back("--no-realtime");
  }
  args.insert(args.end(), {"-d", "dummy", "-r", r, "-p", p, "-P", outs});
  std::vector<char*> argv;
  // argv points into the strings of args, which live until the constructor returns, past every
  // execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The server dies with this process, even when a test crashes. A server
  // that ends at once (the machine's JACK servers are few and shared) is
  // started again until the deadline.
  const auto spawn = [&] {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start jackd");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl took effect, the death signal would never come, so the
      // child quits.
      if (::getppid() != parent) ::_exit(1);
      // The server's stdout and stderr go to /dev/null.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execvp("jackd", argv.data());
      ::_exit(127);
    }
    pid_ = pid;
  };
  spawn();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    // A probe that connects proves the server accepts clients.
    if (jack_client_t* c = open_client("gvprobe", name_)) {
      jack_client_close(c);
      ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
      ::setenv("JACK_NO_START_SERVER", "1", 1);
      return;
    }
    // The child already ended: it is reaped, and after a 300 ms pause a new one is spawned.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      spawn();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  throw std::runtime_error("jackd did not come up");
}

JackServer::~JackServer() { stop(); }

void JackServer::stop() {
  // pid_ is cleared on the first call, so the destructor's call after an explicit stop() does
  // nothing.
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  pid_ = -1;
  ::kill(pid, SIGTERM);
  bool ended = false;
  // Up to 300 polls of 10 ms, about 3 s, for a clean exit.
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Runs only once the process has ended, so nothing it still holds is removed.
  forget_server_files(name_);
}

JackHarness::JackHarness(const std::string& server, std::size_t capacity, int sinks) {
  src_ = open_client("tsrc", server);
  if (!src_) throw std::runtime_error("cannot open the JACK test source");
  out_ = jack_port_register(src_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(src_, &JackHarness::src_process, this);
  for (int i = 0; i < sinks; ++i) {
    auto s = std::make_unique<Sink>();
    s->h = this;
    // NaN marks every frame no block reached, so a lost cycle is visible as a gap.
    s->rec.assign(capacity, std::numeric_limits<float>::quiet_NaN());
    // Sink 0 is "tsink", sink 1 "tbc", and later ones "tsink2", "tsink3", ...
    const std::string name = i == 0 ? "tsink" : i == 1 ? "tbc" : "tsink" + std::to_string(i);
    s->client = open_client(name.c_str(), server);
    if (!s->client) throw std::runtime_error("cannot open the JACK test sink " + name);
    s->in = jack_port_register(s->client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    // Each callback gets its own Sink; the unique_ptr keeps that address fixed as sinks_ grows.
    jack_set_process_callback(s->client, &JackHarness::sink_process, s.get());
    sinks_.push_back(std::move(s));
  }
  if (jack_activate(src_) != 0) throw std::runtime_error("cannot activate the JACK test source");
  for (auto& s : sinks_) {
    if (jack_activate(s->client) != 0) throw std::runtime_error("cannot activate a JACK test sink");
  }
}

JackHarness::~JackHarness() {
  // Sinks close before the source, each deactivated before it is closed.
  for (auto& s : sinks_) {
    jack_deactivate(s->client);
    jack_client_close(s->client);
  }
  if (src_) {
    jack_deactivate(src_);
    jack_client_close(src_);
  }
}

int JackHarness::src_process(jack_nframes_t n, void* arg) {
  auto* h = static_cast<JackHarness*>(arg);
  auto* out = static_cast<float*>(jack_port_get_buffer(h->out_, n));
  const jack_nframes_t now = jack_last_frame_time(h->src_);
  if (h->armed_.load() && !h->base_known_.load()) {
    // The first cycle after arming fixes base_ at the next cycle's first frame, the same absolute
    // frame for every client.
    h->base_.store(now + n);  // every client begins with the next cycle
    h->base_known_.store(true);
  }
  // The signed difference stays right when the 32-bit frame counter wraps; before base_ the source
  // stays silent.
  const bool on = h->base_known_.load() && static_cast<std::int32_t>(now - h->base_.load()) >= 0;
  for (jack_nframes_t j = 0; j < n; ++j) {
    // Off, k is set past the end, so the cycle is silent; after the source runs out, output is
    // silence too.
    const std::size_t k = on ? static_cast<std::size_t>(now - h->base_.load()) + j : h->source_.size();
    out[j] = k < h->source_.size() ? h->source_[k] : 0.0f;
  }
  return 0;
}

int JackHarness::sink_process(jack_nframes_t n, void* arg) {
  auto* s = static_cast<Sink*>(arg);
  JackHarness* h = s->h;
  const auto* in = static_cast<const float*>(jack_port_get_buffer(s->in, n));
  const jack_nframes_t now = jack_last_frame_time(s->client);
  // Cycles before base_ are not recorded.
  if (!h->base_known_.load() || static_cast<std::int32_t>(now - h->base_.load()) < 0) return 0;
  const std::size_t at = now - h->base_.load();
  // The first cycle lands at 0, which equals the initial written, so it is no jump; any later
  // mismatch inside the capacity counts once.
  if (at != s->written.load() && at < s->rec.size()) s->jumps.fetch_add(1);
  // A block that would overrun the capacity is cut at the end of rec.
  if (at < s->rec.size()) copy_port_buffer(in, s->rec.data() + at, std::min<std::size_t>(n, s->rec.size() - at));
  // written is the end of the latest block, capped at capacity, not a count of frames filled.
  s->written.store(std::min(s->rec.size(), at + n));
  return 0;
}

void JackHarness::start(const std::string& engine_in, const std::string& engine_out) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // Both engine ports must exist; polled every 10 ms for up to 5 s.
  while (!jack_port_by_name(src_, engine_in.c_str()) || !jack_port_by_name(src_, engine_out.c_str())) {
    if (Clock::now() > deadline) throw std::runtime_error("engine ports did not appear: " + engine_in);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  jack_port_t* ein = jack_port_by_name(src_, engine_in.c_str());
  // Every existing connection to engine_in is removed, so tsrc is its only input.
  if (const char** conns = jack_port_get_all_connections(src_, ein)) {
    for (const char** c = conns; *c; ++c) jack_disconnect(src_, *c, engine_in.c_str());
    jack_free(conns);
  }
  if (jack_connect(src_, jack_port_name(out_), engine_in.c_str()) != 0 ||
      jack_connect(src_, engine_out.c_str(), jack_port_name(sinks_[0]->in)) != 0) {
    throw std::runtime_error("cannot connect the test clients");
  }
  // Arming comes last, so base_ is fixed only once the connections are in place.
  armed_.store(true);
}

void JackHarness::wait_frames(std::size_t n, double timeout_s) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  const auto done = [&] {
    for (const auto& s : sinks_) {
      // Compares with written, the end of each sink's latest block.
      if (s->written.load() < n) return false;
    }
    return true;
  };
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error("recording stalled");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

double rms(const float* x, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  // An empty span gives 0.
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

double zero_cross_freq(const float* x, std::size_t n, double sr) {
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Linear interpolation of the crossing: x[i-1] = -0.25, x[i] = 0.75 gives t = i - 1 + 0.25.
      const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) {
        first = t;
      } else {
        ++count;
      }
      last = t;
    }
  }
  // Crossings after the first count whole periods: crossings at 10, 58 and 106 at 48 kHz give 2
  // periods over 96 samples, 1000 Hz; fewer than two crossings give 0.
  return count > 0 ? sr * count / (last - first) : 0.0;
}

}  // namespace gv::amp::testing
