#pragma once
// Short pieces of music for the demo library: each song is a few bars of a
// chord progression, rendered as separate stems (drums, bass, keys, lead),
// mono 16-bit WAV at 44100 Hz; and a guitar phrase for the amp to play.

#include <string>
#include <vector>

namespace gv::demo {

struct SongPlan {
  std::string name;
  double bpm = 100;
  int bars = 4;
  std::vector<int> chord_roots;  // MIDI notes, one chord per bar (repeated)
  bool minor = false;
  std::vector<std::string> stems;  // of "Drums", "Bass", "Keys", "Lead"
};

// The stem's WAV file.
[[nodiscard]] std::string render_stem(const SongPlan& song, const std::string& stem);

// One note of the guitar DI phrase: a plucked string from `at` for `length`
// seconds.
struct GuitarNote {
  int midi;
  const char* name;  // as a tuner names it, e.g. "A2"
  double at;
  double length;
};
// The phrase's notes, in order; about 8 s, played in a loop.
[[nodiscard]] const std::vector<GuitarNote>& guitar_phrase();
// The phrase as a guitar straight into an interface (a DI signal): mono
// 16-bit WAV at `rate`, one loop long.
[[nodiscard]] std::string render_guitar_di(int rate);

}  // namespace gv::demo
