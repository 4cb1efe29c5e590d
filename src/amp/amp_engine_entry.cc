// The amp engine library's exported C entry points (see amp_engine_abi.h).
// Everything else in the library has hidden visibility. No exception and no
// C++ type crosses this boundary.

#include <cstdio>
#include <exception>

#include "amp/amp_engine_abi.h"
#include "amp/amp_engine_probe.h"

static_assert(static_cast<int>(gv::amp::ProbeOutcome::kUsable) == GIGVANE_AMP_PROBE_USABLE);
static_assert(static_cast<int>(gv::amp::ProbeOutcome::kMissing) == GIGVANE_AMP_PROBE_MISSING);
static_assert(static_cast<int>(gv::amp::ProbeOutcome::kFailing) == GIGVANE_AMP_PROBE_FAILING);

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_abi_version(void) { return GIGVANE_AMP_ABI_VERSION; }

extern "C" GIGVANE_AMP_EXPORT int gigvane_amp_probe(const char* label, char* msg, size_t len) {
  const gv::amp::ProbeResult r = gv::amp::probe_component(label ? label : "");
  if (msg && len > 0) std::snprintf(msg, len, "%s", r.message.c_str());
  return static_cast<int>(r.outcome);
}
