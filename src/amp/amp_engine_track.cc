// The engine's backing-track operations: PCM in, converted once to the
// engine's rate, handed to the player.

#include <cmath>

#include "amp/amp_engine_core.h"

namespace gv::amp {

Json Engine::load_track(std::string_view pcm, long long sr, long long ch, const std::string& name,
                        const std::string& fmt) {
  std::lock_guard lock(lock_);
  // The rate is read once under the lock, so the conversion and the returned state use the same
  // rate.
  const int target = rate();
  Audio a = to_engine_rate(pcm_to_float(pcm, ch, fmt), sr, target);
  player_.load(std::move(a), name);
  return player_.track_state(target);
}

Json Engine::load_stem(std::string_view pcm, long long sr, long long ch, const std::string& tid,
                       const std::string& name, const std::string& fmt, double off_ms) {
  std::lock_guard lock(lock_);
  const int target = rate();
  // A non-finite lead is refused before any PCM is decoded, so it never reaches ms_to_frames.
  if (!std::isfinite(off_ms)) throw AmpError("The stem's lead must be a number of milliseconds.");
  Audio a = to_engine_rate(pcm_to_float(pcm, ch, fmt), sr, target);
  // An empty name keeps the track's current name; a stem otherwise renames the whole track.
  if (!name.empty()) player_.set_name(name);
  player_.load_stem(tid, std::move(a), ms_to_frames(off_ms, target));
  return player_.track_state(target);
}

Json Engine::clear_stems() {
  std::lock_guard lock(lock_);
  player_.clear_stems();
  return player_.track_state(rate());
}

Json Engine::set_mix(const Json& gains) {
  std::lock_guard lock(lock_);
  player_.set_mix(gains);
  return player_.track_state(rate());
}

// Each control command is applied and reported at one rate read under the lock, so a rate change
// cannot fall between the two.
Json Engine::track(const Json& cmd) {
  std::lock_guard lock(lock_);
  const int sr = rate();
  player_.track(cmd, sr);
  return player_.track_state(sr);
}

Json Engine::track_state() const { return player_.track_state(rate()); }

}  // namespace gv::amp
