#pragma once
// The amp engine library's self-check: each amp component label is answered
// by running the real component on a tiny input and checking its output.
//
//   arrays       a small linear solve with Eigen
//   dsp-filters  an FFTW transform of a known tone, a biquad carried across
//                blocks, and the cabinet's rate conversion of a response
//   libsndfile   a WAV written to memory and read back
//   nam_rt       a Linear capture written to a temporary file, loaded and run
//   portaudio    initialise, count devices, terminate
//   amp_spike    soft_limit, a cabinet from a tiny impulse response and an
//                amp stage from a tiny capture
//   amp_fx       every registered effect made from a chain entry and run
//   amp_engine   an engine without streams: a chain with every pedal and the
//                composition run on a tone
//
// Threads: control threads only, one probe at a time (the "portaudio" and
// stage probes briefly point the process's standard output and error at
// /dev/null to drop what the libraries print).

#include <string>
#include <string_view>

namespace gv::amp {

enum class ProbeOutcome { kUsable = 0, kMissing = 1, kFailing = 2 };

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::kUsable;
  std::string message;  // the reason for kMissing and kFailing; empty otherwise
};

// Exercises the component named `label`. Unknown labels are kMissing. Never
// throws: a failure escaping a component is kFailing with its message.
[[nodiscard]] ProbeResult probe_component(std::string_view label) noexcept;

}  // namespace gv::amp
