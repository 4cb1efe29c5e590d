#pragma once
// The simulated device's media: reading WAV files and their peak levels (the
// waveform overview), and making the sample library's files (a sine WAV, a
// PNG picture, a MIDI song). Plain functions and one value type; no shared
// state, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace gv::sim {

// Audio facts of a RIFF/WAVE file; nullopt when it is not one.
struct WavInfo {
  int channels = 0, rate = 0, bits = 0, format = 0;
  double seconds = 0;
};
std::optional<WavInfo> wav_info(std::string_view bytes);
// Where the samples are: `head` is the file's first bytes (the whole file or
// at least kWavHead of it), `file_size` its full size.
struct WavLayout {
  WavInfo info;
  uint64_t data_offset = 0, data_length = 0;
};
constexpr size_t kWavHead = 1 << 20;
std::optional<WavLayout> wav_layout(std::string_view head, uint64_t file_size);

// Peak levels of `points` equal runs of samples, fed the data chunk in pieces
// of any size.
class WavePeaks {
 public:
  WavePeaks(const WavLayout& wav, int points);
  void feed(std::string_view data);
  Json result();  // {"wavepoints": [...]}, each level in [0, 1]

 private:
  void sample(double v);
  void close_bucket();
  int points_, bytes_ = 0, bucket_ = 0;
  bool float32_ = false, empty_ = false;
  uint64_t samples_ = 0, index_ = 0, bucket_end_ = 0;
  double peak_ = 0;
  std::string carry_;
  Json list_ = Json::array();
};
// {"wavepoints": [...]}: `points` peak levels in [0, 1]; of bytes in memory
// or of a file read in pieces.
Json waveform_of(std::string_view wav, int points = 200);
Json waveform_of_file(const std::filesystem::path& wav, int points = 200);

// A mono 16-bit sine WAV.
std::string make_sine_wav(double freq, double seconds, int rate = 22050);
// A small RGB PNG, w x h pixels of a colour gradient.
std::string make_png(int w, int h);
// A minimal standard MIDI file: one track, a few quarter notes.
std::string make_midi();

}  // namespace gv::sim
