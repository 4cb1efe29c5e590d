#pragma once
// The host's self-check asks the payload, component by component, whether it
// was built in and whether it works on this machine.
//
//   int gigvane_selfcheck_probe(const char* label, char* msg, size_t msglen);
//
// returns 0 when the component is present and usable, 1 when it is not part
// of this build, 2 when it is present but fails here; for 1 and 2 `msg` gets
// the reason (NUL-terminated, truncated to msglen - 1 bytes). Host labels:
// sqlite, tray, image, image-draw, http-date, http-server. Amp labels:
// arrays, dsp-filters, libsndfile, nam_rt, portaudio, amp_spike, amp_fx,
// amp_engine; those are answered by the amp engine's probe when one is
// installed, and are "not part of this build" otherwise. Call after the
// loading stage (gigvane_agent_load), from the host's main thread.

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

#include "agent_main/entry_abi.h"

extern "C" GIGVANE_AGENT_EXPORT int gigvane_selfcheck_probe(const char* label, char* msg, size_t msglen);

namespace gv::agent {

enum class ProbeOutcome { kUsable = 0, kMissing = 1, kFailing = 2 };

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::kUsable;
  std::string message;
};

// The amp engine's answer for the amp labels; installed by the amp engine's
// loader when the engine is part of the payload.
using AmpProbe = std::function<ProbeResult(std::string_view label)>;
void set_amp_probe(AmpProbe probe);

// The probe behind gigvane_selfcheck_probe.
[[nodiscard]] ProbeResult probe_component(std::string_view label);

}  // namespace gv::agent
