// gv-demo-guitar: the demo's guitar on a machine without one. A JACK client
// that plays a mono WAV file in a loop from its output port and connects
// that port to every input port whose name begins with a prefix (the amp
// engine's "gigvane:in_" ports), also to ports that appear later, so that
// the engine hears the guitar whenever it starts.
//
//   gv-demo-guitar WAV_FILE [PORT_PREFIX]
//
// The server is JACK's default one (JACK_DEFAULT_SERVER); the client never
// starts a server. The file is brought to the server's rate once, at load.
// Ends on SIGINT or SIGTERM, or when the server goes away. Threads: JACK's
// process thread reads the loop (no locks, no allocation); the main thread
// connects ports and waits for the end.

#include <jack/jack.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_ports_changed{true};

struct Loop {
  std::vector<float> samples;
  std::size_t pos = 0;  // process thread only
  jack_port_t* out = nullptr;
};

void on_signal(int) { g_stop.store(true); }

int process(jack_nframes_t n, void* arg) {
  auto* loop = static_cast<Loop*>(arg);
  auto* buf = static_cast<float*>(jack_port_get_buffer(loop->out, n));
  const std::size_t len = loop->samples.size();
  for (jack_nframes_t i = 0; i < n; ++i) {
    buf[i] = loop->samples[loop->pos];
    if (++loop->pos == len) loop->pos = 0;
  }
  return 0;
}

void on_registration(jack_port_id_t, int registered, void*) {
  if (registered) g_ports_changed.store(true);
}
void on_shutdown(void*) { g_stop.store(true); }

// The file's first channel at `rate`, linearly interpolated when its rate differs.
std::vector<float> read_mono(const char* path, double rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (!f) return {};
  std::vector<float> all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  std::vector<float> mono(static_cast<std::size_t>(got));
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = all[i * static_cast<std::size_t>(info.channels)];
  if (mono.size() < 2 || info.samplerate == static_cast<int>(rate)) return mono;
  const double step = info.samplerate / rate;
  std::vector<float> out(static_cast<std::size_t>(static_cast<double>(mono.size()) / step));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double x = static_cast<double>(i) * step;
    const auto k = static_cast<std::size_t>(x);
    const double t = x - static_cast<double>(k);
    const float b = k + 1 < mono.size() ? mono[k + 1] : mono[k];
    out[i] = static_cast<float>((1.0 - t) * mono[k] + t * b);
  }
  return out;
}

// Connects our port to every input port named prefix..., once each.
void connect_all(jack_client_t* client, const char* ours, const std::string& prefix) {
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
  if (!ports) return;
  for (const char** p = ports; *p; ++p) {
    if (std::strncmp(*p, prefix.c_str(), prefix.size()) != 0) continue;
    jack_port_t* port = jack_port_by_name(client, *p);
    if (port && jack_port_connected_to(port, ours)) continue;
    if (jack_connect(client, ours, *p) == 0) std::printf("gv-demo-guitar: playing into %s\n", *p);
    std::fflush(stdout);
  }
  jack_free(ports);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: gv-demo-guitar WAV_FILE [PORT_PREFIX]\n");
    return 2;
  }
  const std::string prefix = argc == 3 ? argv[2] : "gigvane:in_";
  jack_status_t status{};
  jack_client_t* client = jack_client_open("gvguitar", JackNoStartServer, &status);
  if (!client) {
    std::fprintf(stderr, "gv-demo-guitar: no JACK server to play into (status 0x%x)\n", static_cast<unsigned>(status));
    return 1;
  }
  Loop loop;
  loop.samples = read_mono(argv[1], jack_get_sample_rate(client));
  if (loop.samples.empty()) {
    std::fprintf(stderr, "gv-demo-guitar: can't read %s\n", argv[1]);
    jack_client_close(client);
    return 1;
  }
  loop.out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  jack_on_shutdown(client, on_shutdown, nullptr);
  if (!loop.out || jack_set_process_callback(client, process, &loop) != 0 ||
      jack_set_port_registration_callback(client, on_registration, nullptr) != 0 || jack_activate(client) != 0) {
    std::fprintf(stderr, "gv-demo-guitar: can't start the JACK client\n");
    jack_client_close(client);
    return 1;
  }
  const std::string ours = jack_port_name(loop.out);
  std::printf("gv-demo-guitar: %s loops %.1f s of guitar\n", ours.c_str(),
              static_cast<double>(loop.samples.size()) / jack_get_sample_rate(client));
  std::fflush(stdout);
  while (!g_stop.load()) {
    if (g_ports_changed.exchange(false)) connect_all(client, ours.c_str(), prefix);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  jack_client_close(client);
  return 0;
}
