/*
 * Synthesises demo audio into float buffers and encodes each as a mono 16-bit PCM WAV. render_stem
 * builds one of four named stems of a song bar by bar from its chord roots, mixing each note in
 * through add_note with a short release ramp. render_guitar_di plucks a fixed open-string phrase
 * with Karplus-Strong and scales it to a set peak. Every generator is seeded from its inputs or a
 * constant, so the same inputs give the same bytes.
 */
#include "demo_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

namespace gv::demo {
namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// Note 69 is 440 Hz and each semitone multiplies by 2^(1/12): note 57 gives 220 Hz.
double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Little-endian, as the RIFF format requires.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// Writes a 44-byte header, in which the RIFF size of 36 + data bytes is the file length minus 8.
// Each sample is clamped to [-1, 1] and scaled by 32767: 0.5 gives 16383.5, which lround makes
// 16384.
std::string wav_of(const std::vector<float>& x, int rate = kRate) {
  std::string s = "RIFF";
  const auto data_bytes = static_cast<uint32_t>(x.size() * 2);
  put32(s, 36 + data_bytes);
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, 1);  // PCM
  put16(s, 1);  // mono
  put32(s, static_cast<uint32_t>(rate));
  // The byte rate and the block alignment below count 2 bytes per frame, for one 16-bit channel.
  put32(s, static_cast<uint32_t>(rate * 2));
  put16(s, 2);
  put16(s, 16);
  s += "data";
  put32(s, data_bytes);
  for (float v : x) {
    const auto q = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    put16(s, static_cast<uint16_t>(q));
  }
  return s;
}

// Adds one note: `shape` gives the waveform at phase t (seconds since onset).
template <typename Shape>
void add_note(std::vector<float>& out, double at, double length, double gain, Shape shape) {
  // The onset in seconds is cut down to a whole sample, and any part of a note past the buffer's
  // end is dropped.
  const auto first = static_cast<size_t>(at * kRate);
  const auto n = static_cast<size_t>(length * kRate);
  for (size_t i = 0; i < n && first + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    // A linear fade over the last 20 ms: with a length of 0.25 s at t = 0.24, the gain is 0.5.
    const double release = std::min(1.0, (length - t) / 0.02);  // no click at the end
    out[first + i] += static_cast<float>(gain * release * shape(t));
  }
}

// Root, a minor or major third, and a fifth: root 57 in minor gives 57, 60 and 64.
std::vector<int> chord(int root, bool minor) { return {root, root + (minor ? 3 : 4), root + 7}; }

}  // namespace

std::string render_stem(const SongPlan& song, const std::string& stem) {
  if (song.chord_roots.empty()) throw std::invalid_argument("a song needs chords");
  // At 120 bpm a beat is 0.5 s, so 8 bars last 16 s; the buffer gets half a second more so that
  // the last notes' tails fit.
  const double beat = 60.0 / song.bpm;
  const double total = beat * 4 * song.bars;
  std::vector<float> out(static_cast<size_t>(total * kRate) + kRate / 2, 0.0f);
  // The seed depends only on the lengths of the name and the stem: "Demo" with "Bass" gives 4 *
  // 7919 + 4 = 31680.
  std::mt19937 rng(static_cast<unsigned>(song.name.size() * 7919 + stem.size()));
  std::uniform_real_distribution<double> noise(-1.0, 1.0);

  for (int bar = 0; bar < song.bars; ++bar) {
    // The roots cycle: with 3 roots, bar 4 uses roots[1].
    const int root = song.chord_roots[static_cast<size_t>(bar) % song.chord_roots.size()];
    const double bar_at = bar * 4 * beat;
    if (stem == "Drums") {
      for (int b = 0; b < 4; ++b) {
        const double at = bar_at + b * beat;
        // The kick sounds on beats 0 and 2 and the snare on beats 1 and 3; the kick's pitch falls
        // from 140 Hz toward 50 Hz.
        if (b % 2 == 0) {  // kick: a falling sine
          add_note(out, at, 0.35, 0.9, [](double t) {
            const double f = 50 + 90 * std::exp(-t * 30);
            return std::sin(2 * kPi * f * t) * std::exp(-t * 9);
          });
        } else {  // snare: noise and a body tone
          // The lambdas draw from the shared rng by reference, so the order in which notes are
          // added fixes the noise each one gets.
          add_note(out, at, 0.25, 0.5, [&](double t) {
            return (0.7 * noise(rng) + 0.3 * std::sin(2 * kPi * 190 * t)) * std::exp(-t * 18);
          });
        }
        for (int h = 0; h < 2; ++h) {  // hats on eighths
          add_note(out, at + h * beat / 2, 0.06, 0.18, [&](double t) { return noise(rng) * std::exp(-t * 60); });
        }
      }
    } else if (stem == "Bass") {
      for (int e = 0; e < 8; ++e) {
        // Two octaves below the root, with the seventh eighth (e == 6) a fifth higher.
        const double f = midi_hz(root - 24 + (e == 6 ? 7 : 0));
        add_note(out, bar_at + e * beat / 2, beat / 2 * 0.9, 0.45, [f](double t) {
          double v = 0;
          // The first five harmonics, each at 1/k amplitude, give a sawtooth-like tone.
          for (int k = 1; k <= 5; ++k) v += std::sin(2 * kPi * f * k * t) / k;
          return v * 0.6 * std::exp(-t * 4);
        });
      }
    } else if (stem == "Keys") {
      for (int note : chord(root, song.minor)) {
        const double f = midi_hz(note);
        // Each chord note holds for the whole bar with a 50 ms attack.
        add_note(out, bar_at, 4 * beat, 0.16, [f](double t) {
          const double attack = std::min(1.0, t / 0.05);
          return attack * (std::sin(2 * kPi * f * t) + 0.3 * std::sin(4 * kPi * f * t)) * std::exp(-t * 0.6);
        });
      }
    } else if (stem == "Lead") {
      static const int kSteps[] = {0, 2, 4, 7, 9, 7, 4, 2};
      // Even bars play all eight eighths, while odd bars play e = 0, 2, 4 and 6.
      for (int e = 0; e < 8; e += (bar % 2 == 0 ? 1 : 2)) {
        // The pattern shifts by one step per bar: at bar 1 with e = 2 it takes kSteps[3] = 7. In
        // minor, step 4 is lowered a semitone.
        const double f = midi_hz(root + 12 + kSteps[(e + bar) % 8] - (song.minor && kSteps[(e + bar) % 8] == 4 ? 1 : 0));
        add_note(out, bar_at + e * beat / 2, beat / 2 * 0.95, 0.3, [f](double t) {
          const double vibrato = 1 + 0.004 * std::sin(2 * kPi * 5 * t);
          return std::sin(2 * kPi * f * vibrato * t) * std::min(1.0, t / 0.01) * std::exp(-t * 2);
        });
      }
    } else {
      throw std::invalid_argument("unknown stem " + stem);
    }
  }
  return wav_of(out);
}

const std::vector<GuitarNote>& guitar_phrase() {
  // An open-string figure up and back down: each note rings long enough for
  // a tuner to settle on it.
  static const std::vector<GuitarNote> kPhrase = {
      {40, "E2", 0.0, 0.9},  {45, "A2", 0.9, 0.9},  {50, "D3", 1.8, 0.9}, {55, "G3", 2.7, 0.9},
      {59, "B3", 3.6, 0.9},  {64, "E4", 4.5, 1.2},  {55, "G3", 5.7, 0.6}, {45, "A2", 6.3, 1.7},
  };
  // A function-local static, built once on the first call.
  return kPhrase;
}

std::string render_guitar_di(int rate) {
  if (rate < 8000) throw std::invalid_argument("the guitar phrase needs a rate of 8000 Hz or more");
  const auto& phrase = guitar_phrase();
  // Ends at the last listed note's end, 6.3 + 1.7 = 8.0 s, which is also the latest end in this
  // phrase.
  const double total = phrase.back().at + phrase.back().length;
  std::vector<float> out(static_cast<size_t>(total * rate), 0.0f);
  // A fixed seed, so the same rate always gives the same bytes.
  std::mt19937 rng(40);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  for (const GuitarNote& n : phrase) {
    // A plucked string (Karplus-Strong): a noise burst circulating in a
    // delay line one period long, averaged with its neighbour on every pass
    // (which takes half a sample off the loop's delay, added to the line's length).
    const double period = rate / midi_hz(n.midi);
    // A2 (110 Hz) at 44100 Hz has a period of 400.9 samples; adding 0.5 gives 401.4, which lround
    // makes a line of 401. The minimum of 2 keeps the neighbour index apart from pos.
    const auto len = static_cast<size_t>(std::max(2L, std::lround(period + 0.5)));
    std::vector<double> line(len);
    for (double& v : line) v = noise(rng);
    const auto first = static_cast<size_t>(n.at * rate);
    const auto count = static_cast<size_t>(n.length * rate);
    size_t pos = 0;
    for (size_t i = 0; i < count && first + i < out.size(); ++i) {
      const double y = line[pos];
      // The output takes the value before averaging, and the averaged value, scaled by 0.997, is
      // what comes round again one line length later.
      line[pos] = 0.997 * 0.5 * (y + line[(pos + 1) % len]);
      pos = (pos + 1) % len;
      const double t = static_cast<double>(i) / rate;
      const double release = std::min(1.0, (n.length - t) / 0.03);  // no click at the end
      out[first + i] += static_cast<float>(y * release);
    }
  }
  // A DI's level: peaks near -6 dBFS.
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // An all-silent buffer is left as it is, which avoids dividing by zero.
  if (peak > 0.0f) {
    for (float& v : out) v *= 0.5f / peak;
  }
  return wav_of(out, rate);
}

}  // namespace gv::demo
