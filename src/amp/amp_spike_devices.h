#pragma once
// Audio endpoints through PortAudio: the device listing for the panel's
// pickers, and how a device named by the user (an index, or a part of its
// name) becomes a PortAudio device index.
//
// Threads: control threads only. refresh_portaudio() terminates and
// initialises PortAudio again, so it may only run while no stream is open;
// its callers close theirs first.
//
// A JACK server that quits under PortAudio leaves its JACK host API unable
// to let go: a stop, abort or close of a running stream waits ten minutes
// for an answer from the server, and terminating PortAudio fails an
// assertion in the host API (the client cannot be deactivated), which ends
// the process. Once that happened PortAudio is therefore kept as it is for
// the rest of the process: its JACK devices cannot be used again, its other
// devices can.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace gv::amp {

// The platform's everyday host API, as a lower-case part of its name.
#if defined(_WIN32)
inline constexpr std::string_view API_PREF = "wasapi";
#elif defined(__APPLE__)
inline constexpr std::string_view API_PREF = "core audio";
#else
inline constexpr std::string_view API_PREF = "alsa";
#endif

// Terminates PortAudio and initialises it again so that its device list is
// current; every failure is ignored (a later query reports it). The host
// APIs' complaints about configurations they cannot open are not shown.
// Returns false, changing nothing, when PortAudio's JACK server is lost.
bool refresh_portaudio() noexcept;

// Whether the JACK server of PortAudio's current initialisation is gone (it
// quit, or it was restarted since). Asks the server when no shutdown was
// seen yet, so it may take a round trip.
bool portaudio_jack_lost() noexcept;

// Whether the device belongs to the JACK host API of an initialisation whose
// server is lost: such a device must not be opened or queried (the host
// API's client is dead).
bool on_lost_jack(int device) noexcept;

// Initialises PortAudio once for the process when nothing has yet.
void ensure_portaudio() noexcept;

// The host API's name, or "?" when the lookup fails.
std::string api_name(int host_api) noexcept;
// The host API name of a device, or "?".
std::string device_api_name(int device) noexcept;

// A device index for spec (a number, or text: an index or a part of a device
// name), or nothing. Null spec gives nothing silently. Text that is digits
// (after leading minus signs) is taken as an index without a check. A name
// part picks, among the devices with channels in the wanted direction whose
// name contains it (case aside), those of the preferred host API when there
// are any, then the shortest name, then the lowest index. Prints the chosen
// device, or the no-match line, on `out`.
std::optional<int> resolve_device(const Json& spec, bool want_input, std::string_view api_pref = API_PREF,
                                  std::FILE* out = stdout);

// The device "System default" stands for: PortAudio's default device for the
// direction (of its default host API, the first that has defaults both
// ways), else the first listed device with channels in that direction, else
// nothing.
std::optional<int> default_device(bool want_input);

// Devices of the listed host APIs with channels in the direction.
int device_count(bool want_input);

// Whether an audio server answers: on Linux, a JACK server or an ALSA device
// PortAudio can list (PipeWire and PulseAudio show as ALSA devices); always
// true elsewhere, where the system's audio has no server to stop.
bool audio_server_running();

// The first device, in index order, of the first host API whose name
// contains api_substr (case aside) that has channels in the wanted
// direction; nothing when there is none.
std::optional<int> find_api_device(std::string_view api_substr, bool want_input);

// {"inputs": [...], "outputs": [...]}, entries {"id", "name", "api"}, for
// the devices of the ASIO, Core Audio, WASAPI, JACK and ALSA host APIs.
// Re-initialises PortAudio first unless `refresh` is false (the engine
// passes false while its streams run).
Json devices(bool refresh = true);

// The rate a pair of input and output streams opens at, for the engine's
// dual layout and the latency probe alike: `want` when opens(want), else the
// first of the input's default rate (48000 when unknown, 0 or less), 48000,
// 44100, 96000 and 88200 that opens, each tried once and `want` not again;
// nothing when none opens.
std::optional<int> pick_rate(int want, int input_default, const std::function<bool(int)>& opens);

}  // namespace gv::amp
