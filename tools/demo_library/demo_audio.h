#pragma once
// Short pieces of music for the demo library: each song is a few bars of a
// chord progression, rendered as separate stems (drums, bass, keys, lead),
// mono 16-bit WAV at 44100 Hz.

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

}  // namespace gv::demo
