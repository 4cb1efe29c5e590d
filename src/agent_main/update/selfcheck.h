#pragma once
// The host's self-check asks the payload, component by component, whether it
// was built in and whether it works on this machine, through
// gigvane_selfcheck_probe() (declared, with its labels and outcomes, in
// entry_abi.h). The amp labels are answered by the amp engine's probe when
// one is installed, and are "not part of this build" otherwise.

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>

#include "abi/entry_abi.h"

namespace gv::agent {

enum class ProbeOutcome {
  kUsable = GIGVANE_PROBE_USABLE,
  kMissing = GIGVANE_PROBE_MISSING,
  kFailing = GIGVANE_PROBE_FAILING
};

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
