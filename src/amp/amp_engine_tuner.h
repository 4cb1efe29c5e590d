#pragma once
// The tuner: the window of recent guitar input that the audio callback
// fills, and the pitch estimator that names the note on a request thread.
//
// Estimator: autocorrelation of the Hann-windowed block by FFT, divided by
// the window's own autocorrelation so the taper no longer drags the peak to
// shorter lags (which read low strings sharp); the first peak that reaches
// 0.9 of the highest one in the 60-1400 Hz lag range (so a slightly higher
// peak at twice the period cannot name the note an octave low); and the peak
// refined to a fraction of a sample on the exact band-limited interpolation
// of both autocorrelations. A block whose peak holds less than half the
// energy at lag 0 (after the division) has no clear pitch.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace gv::amp {

inline constexpr std::array<std::string_view, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                "F#", "G",  "G#", "A",  "A#", "B"};

// The detected frequency in Hz, or 0 when the block has no clear pitch
// between 60 and 1400 Hz (fewer than 1024 samples, RMS below 0.004 after
// removing the mean, no clear peak). The newest multiple of 256 samples is
// used. Thread-safe (calls serialise on a mutex); well under a millisecond
// for 4096 samples, never on the audio thread.
double pitch_hz(std::span<const float> x, int sr);

// The note record for a frequency: {"note": "A4", "name": "A", "cents": 0,
// "freq": 440.0}, or {"note": null} unless 60 < freq < 1400.
Json note_record(double freq);

// pitch_hz, then note_record.
Json pitch(std::span<const float> x, int sr);

// The newest input blocks, oldest first, kept for the tuner. One audio
// thread appends; any number of request threads take snapshots of whole
// blocks. Lock-free: the writer never waits; a reader copies and then checks
// that the writer has not overwritten what it copied, retrying otherwise.
class TunerWindow {
 public:
  // The tuner's bound in blocks for a block size: max(8, 4096 / block), or
  // 8 when block is 0 or less.
  static std::size_t blocks_for(long block) noexcept;

  // Keeps the newest max_blocks blocks of up to max_block_frames frames each
  // (a longer block keeps its last max_block_frames frames).
  TunerWindow(std::size_t max_blocks, std::size_t max_block_frames);
  TunerWindow(const TunerWindow&) = delete;
  TunerWindow& operator=(const TunerWindow&) = delete;

  // Audio thread: appends one block. Never locks, allocates or waits.
  void push(std::span<const float> block) noexcept;

  // Request threads: the kept blocks joined, oldest first, into out (which
  // may allocate). Empty when nothing was pushed.
  void snapshot(std::vector<float>& out) const;

 private:
  std::size_t max_blocks_;
  std::size_t max_frames_;
  std::size_t mask_;
  std::unique_ptr<std::atomic<float>[]> ring_;  // samples, by running count & mask_
  std::unique_ptr<std::atomic<unsigned long long>[]> ends_;  // block end counts, by block index % max_blocks_
  std::atomic<unsigned long long> written_{0};  // samples ever written
  std::atomic<unsigned long long> blocks_{0};   // blocks ever written
};

// The tuner record: {"note": null, "running": running} when not running, no
// window or nothing detected; otherwise the note record with "running" added.
Json tuner_record(const TunerWindow* window, bool running, int sr);

}  // namespace gv::amp
