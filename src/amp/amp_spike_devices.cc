#include "amp/amp_spike_devices.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <vector>

#include "common/text.h"

namespace gv::amp {
namespace {

// The host APIs listed for the pickers.
constexpr std::array<std::string_view, 5> kListedApis = {"asio", "core audio", "wasapi", "jack", "alsa"};

// ALSA and JACK report every configuration PortAudio's probe cannot open;
// none of it is news to the user.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void quiet_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&quiet_alsa);
    jack_set_error_function(&quiet_jack);
    jack_set_info_function(&quiet_jack);
  });
}

bool g_initialised = false;  // control threads; serialised by the callers
std::mutex g_init_mu;

// A JACK client of our own on the server PortAudio's JACK host API connected
// to at the same initialisation: its shutdown tells that PortAudio's client
// is dead too (the host API keeps that to itself). g_init_mu.
jack_client_t* g_sentinel = nullptr;
std::atomic<bool> g_jack_gone{false};  // set by the sentinel's shutdown callback

void on_sentinel_shutdown(void*) { g_jack_gone.store(true); }

// g_init_mu held. After an initialisation whose host APIs include JACK.
void open_sentinel() {
  g_jack_gone.store(false);
  if (Pa_HostApiTypeIdToHostApiIndex(paJACK) < 0) return;
  jack_status_t status{};
  g_sentinel = jack_client_open("gigvane-watch", JackNoStartServer, &status);
  // No server answers any more: PortAudio's client has none either.
  if (!g_sentinel) {
    g_jack_gone.store(true);
    return;
  }
  jack_on_shutdown(g_sentinel, &on_sentinel_shutdown, nullptr);
  if (jack_activate(g_sentinel) != 0) g_jack_gone.store(true);
}

// g_init_mu held.
bool jack_lost_locked() {
  if (!g_initialised || !g_sentinel) return g_initialised && g_jack_gone.load();
  if (g_jack_gone.load()) return true;
  // The shutdown may not have been delivered yet: a request the server must
  // answer settles it.
  if (jack_recompute_total_latencies(g_sentinel) != 0) g_jack_gone.store(true);
  return g_jack_gone.load();
}

// g_init_mu held. PortAudio was terminated by someone else (a test, the
// self-check's own initialise/terminate pair at the last count): the
// initialisation the sentinel watched is over.
void forget_ended_initialisation() {
  if (!g_initialised || Pa_GetHostApiCount() >= 0) return;
  g_initialised = false;
  // Its server may be gone already, and the JACK library frees the clients of
  // a gone server when the process opens a new one: the sentinel is left
  // alone rather than closed.
  static std::vector<jack_client_t*> left;
  if (g_sentinel) left.push_back(g_sentinel);
  g_sentinel = nullptr;
  g_jack_gone.store(false);
}

int channels(const PaDeviceInfo* d, bool want_input) {
  return want_input ? d->maxInputChannels : d->maxOutputChannels;
}

std::string spec_text(const Json& spec) {
  if (spec.is_string()) return spec.get<std::string>();
  if (spec.is_number_integer() || spec.is_number_unsigned()) return dump_json(spec);
  if (spec.is_number_float()) {
    // A float prints as Python prints it: 3.0 stays "3.0" and is no index.
    std::string t;
    append_float_text(t, spec.get<double>());
    return t;
  }
  if (spec.is_boolean()) return spec.get<bool>() ? "True" : "False";
  return dump_json(spec);
}

bool is_index_text(std::string_view t, long long& value) {
  std::string_view digits = t;
  while (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // "--3" is no number: it is matched as a name part.
  const std::size_t signs = t.size() - digits.size();
  if (signs > 1) return false;
  try {
    value = std::stoll(std::string(t));
  } catch (...) {
    return false;
  }
  return true;
}

// Whether the pickers list the device (its host API is one of kListedApis).
bool listed(const PaDeviceInfo* d) {
  const std::string api = lower(api_name(d->hostApi));
  return std::any_of(kListedApis.begin(), kListedApis.end(),
                     [&](std::string_view a) { return api.find(a) != std::string::npos; });
}

}  // namespace

bool refresh_portaudio() noexcept {
  std::lock_guard lock(g_init_mu);
  quiet_libraries();
  forget_ended_initialisation();
  if (jack_lost_locked()) return false;
  if (g_sentinel) jack_client_close(g_sentinel);  // its server answered just now
  g_sentinel = nullptr;
  if (g_initialised) (void)Pa_Terminate();
  g_initialised = Pa_Initialize() == paNoError;
  if (g_initialised) open_sentinel();
  return true;
}

void ensure_portaudio() noexcept {
  std::lock_guard lock(g_init_mu);
  quiet_libraries();
  forget_ended_initialisation();
  if (g_initialised) return;
  g_initialised = Pa_Initialize() == paNoError;
  if (g_initialised) open_sentinel();
}

bool portaudio_jack_lost() noexcept {
  std::lock_guard lock(g_init_mu);
  forget_ended_initialisation();
  return jack_lost_locked();
}

bool on_lost_jack(int device) noexcept {
  const PaDeviceInfo* d = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
  if (!d) return false;
  const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
  return api && api->type == paJACK && portaudio_jack_lost();
}

std::string api_name(int host_api) noexcept {
  try {
    const PaHostApiInfo* info = host_api >= 0 ? Pa_GetHostApiInfo(host_api) : nullptr;
    return info && info->name ? std::string(info->name) : std::string("?");
  } catch (...) {
    return "?";
  }
}

std::string device_api_name(int device) noexcept {
  const PaDeviceInfo* d = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
  return d ? api_name(d->hostApi) : std::string("?");
}

std::optional<int> resolve_device(const Json& spec, bool want_input, std::string_view api_pref, std::FILE* out) {
  if (spec.is_null()) return std::nullopt;
  const std::string text = spec_text(spec);
  if (long long index = 0; is_index_text(text, index)) return static_cast<int>(index);

  struct Candidate {
    int index;
    std::string name;
    std::string api;
  };
  std::vector<Candidate> candidates;
  const std::string needle = lower(text);
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d || channels(d, want_input) <= 0) continue;
    const std::string name = d->name ? d->name : "";
    if (lower(name).find(needle) == std::string::npos) continue;
    candidates.push_back({i, name, api_name(d->hostApi)});
  }
  if (candidates.empty()) {
    std::fprintf(out, "  ! no %s device matches '%s' \u2014 try `--list`\n", want_input ? "input" : "output",
                 text.c_str());
    std::fflush(out);
    return std::nullopt;
  }
  std::vector<Candidate> preferred;
  const std::string pref = lower(api_pref);
  for (const Candidate& c : candidates) {
    if (lower(c.api).find(pref) != std::string::npos) preferred.push_back(c);
  }
  if (preferred.empty()) preferred = candidates;
  std::stable_sort(preferred.begin(), preferred.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name.size() < b.name.size(); });
  const Candidate& chosen = preferred.front();
  std::fprintf(out, "  %s: [%d] %s  (%s)\n", want_input ? "in " : "out", chosen.index, chosen.name.c_str(),
               chosen.api.c_str());
  std::fflush(out);
  return chosen.index;
}

std::optional<int> find_api_device(std::string_view api_substr, bool want_input) {
  const std::string want = lower(api_substr);
  const int apis = Pa_GetHostApiCount();
  const int count = Pa_GetDeviceCount();
  for (int a = 0; a < apis; ++a) {
    if (lower(api_name(a)).find(want) == std::string::npos) continue;
    for (int i = 0; i < count; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      if (d && d->hostApi == a && channels(d, want_input) > 0) return i;
    }
  }
  return std::nullopt;
}

std::optional<int> default_device(bool want_input) {
  const PaDeviceIndex def = want_input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* d = def >= 0 ? Pa_GetDeviceInfo(def) : nullptr;
  if (d && channels(d, want_input) > 0) return def;
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    d = Pa_GetDeviceInfo(i);
    if (d && channels(d, want_input) > 0 && listed(d)) return i;
  }
  return std::nullopt;
}

int device_count(bool want_input) {
  int n = 0;
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (d && channels(d, want_input) > 0 && listed(d)) ++n;
  }
  return n;
}

bool audio_server_running() {
#if defined(__linux__)
  if (Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0) return true;
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (d && lower(api_name(d->hostApi)).find("alsa") != std::string::npos) return true;
  }
  return false;
#else
  return true;
#endif
}

Json devices(bool refresh) {
  if (refresh) {
    refresh_portaudio();
  } else {
    ensure_portaudio();
  }
  Json inputs = Json::array();
  Json outputs = Json::array();
  const int count = Pa_GetDeviceCount();
  for (int i = 0; i < count; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d) continue;
    if (!listed(d)) continue;
    const std::string api = api_name(d->hostApi);
    Json entry = {{"id", i}, {"name", d->name ? d->name : ""}, {"api", api}};
    if (d->maxInputChannels > 0) inputs.push_back(entry);
    if (d->maxOutputChannels > 0) outputs.push_back(entry);
  }
  return Json{{"inputs", std::move(inputs)}, {"outputs", std::move(outputs)}};
}

std::optional<int> pick_rate(int want, int input_default, const std::function<bool(int)>& opens) {
  if (opens(want)) return want;
  const int first = input_default > 0 ? input_default : 48000;
  std::vector<int> tried{want};
  for (int cand : {first, 48000, 44100, 96000, 88200}) {
    if (std::find(tried.begin(), tried.end(), cand) != tried.end()) continue;
    tried.push_back(cand);
    if (opens(cand)) return cand;
  }
  return std::nullopt;
}

}  // namespace gv::amp
