// The tuner and the meters: note naming, the estimator on plucked-string
// tones from a 7-string's low B to 1.2 kHz, what counts as no pitch, the
// window's whole-block snapshots under a concurrent writer, and the meters'
// decay per reading.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "amp/amp_engine_meter.h"
#include "amp/amp_engine_tuner.h"
#include "amp/amp_test_tones.h"

namespace gv::amp {
namespace {

TEST(TunerNotes, NamesFrequencies) {
  struct Case {
    double freq;
    const char* text;
  };
  const Case cases[] = {
      {440.0, R"({"note": "A4", "name": "A", "cents": 0, "freq": 440.0})"},
      {445.0, R"({"note": "A4", "name": "A", "cents": 20, "freq": 445.0})"},
      {435.0, R"({"note": "A4", "name": "A", "cents": -20, "freq": 435.0})"},
      {82.41, R"({"note": "E2", "name": "E", "cents": 0, "freq": 82.4})"},
      {246.94, R"({"note": "B3", "name": "B", "cents": 0, "freq": 246.9})"},
      {261.63, R"({"note": "C4", "name": "C", "cents": 0, "freq": 261.6})"},
      {452.9, R"({"note": "A#4", "name": "A#", "cents": -50, "freq": 452.9})"},
      {61.74, R"({"note": "B1", "name": "B", "cents": 0, "freq": 61.7})"},
      {60.0, R"({"note": null})"},
      {1400.0, R"({"note": null})"},
      {59.9, R"({"note": null})"},
      {2000.0, R"({"note": null})"},
      {0.0, R"({"note": null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(note_record(c.freq)), c.text) << c.freq;
}

// Plucked tones across the range, two timbres (a full fundamental and a weak
// one, which invites octave errors), at several moments of the decay: the
// right note, within one cent. The estimator exactly as first designed read
// the low strings 3-4 cents sharp and named 988 Hz an octave low.
TEST(TunerPitch, PluckedTonesWithinOneCent) {
  const double tones[] = {61.74, 65.41, 73.42, 82.41, 98.0,   110.0,  123.47, 146.83,  164.81, 196.0,
                          246.94, 329.63, 440.0, 523.25, 659.26, 783.99, 880.0,  987.77, 1046.5, 1174.66, 1200.0};
  const int sr = 48000;
  const std::size_t n = 4096;
  for (double f0 : tones) {
    for (double fundamental : {1.0, 0.3}) {
      testing::Pluck p;
      p.f0 = f0;
      p.fundamental = fundamental;
      p.seed = static_cast<unsigned>(f0);
      for (double at : {0.05, 0.4, 0.9}) {
        SCOPED_TRACE(::testing::Message() << f0 << " Hz, fundamental " << fundamental << ", at " << at << " s");
        const auto x = testing::pluck_span(p, sr, static_cast<std::size_t>(at * sr), n);
        const double hz = pitch_hz(x, sr);
        ASSERT_GT(hz, 0.0);
        EXPECT_LT(std::abs(testing::cents(hz, f0)), 1.0) << hz;
        EXPECT_EQ(note_record(hz)["note"], note_record(f0)["note"]);
      }
    }
  }
}

TEST(TunerPitch, OtherRatesAndWindows) {
  struct Case {
    int sr;
    std::size_t n;
    double f0;
  };
  // 44.1 kHz; 8 blocks of 1024 frames; a 256-frame block's 16 blocks at 96 kHz.
  const Case cases[] = {{44100, 4096, 61.74}, {44100, 4096, 1174.66}, {48000, 8192, 61.74},
                        {48000, 8192, 987.77}, {96000, 4096, 110.0},  {96000, 4096, 1200.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.f0 << " Hz at " << c.sr << ", " << c.n << " samples");
    testing::Pluck p;
    p.f0 = c.f0;
    const auto x = testing::pluck_span(p, c.sr, static_cast<std::size_t>(0.3 * c.sr), c.n);
    const double hz = pitch_hz(x, c.sr);
    EXPECT_LT(std::abs(testing::cents(hz, c.f0)), 1.0) << hz;
  }
}

// Windows of any length (a host whose blocks vary) use their newest multiple
// of 256 samples, and many lengths in turn keep answering.
TEST(TunerPitch, WindowsOfManyLengths) {
  testing::Pluck p;
  p.f0 = 440.0;
  const auto x = testing::pluck_span(p, 48000, 4800, 12000);
  const std::span<const float> all(x);
  EXPECT_EQ(pitch_hz(all.last(4300), 48000), pitch_hz(all.last(4096), 48000));
  for (std::size_t n = 1024; n <= 12000; n += 700) {
    const double hz = pitch_hz(all.last(n), 48000);
    EXPECT_LT(std::abs(testing::cents(hz, 440.0)), 1.0) << n;
  }
}

TEST(TunerPitch, NoPitchWithoutAClearPeriodicSignal) {
  const int sr = 48000;
  testing::Pluck p;
  p.f0 = 110.0;
  auto tone = testing::pluck_span(p, sr, 4800, 4096);
  EXPECT_GT(pitch_hz(tone, sr), 0.0);
  // Fewer than 1024 samples (right after a start).
  EXPECT_EQ(pitch_hz(std::span<const float>(tone.data(), 1023), sr), 0.0);
  // Silence, a constant offset, and a tone too quiet to read (RMS below 0.004).
  EXPECT_EQ(pitch_hz(std::vector<float>(4096, 0.0f), sr), 0.0);
  EXPECT_EQ(pitch_hz(std::vector<float>(4096, 0.3f), sr), 0.0);
  std::vector<float> quiet(4096);
  for (std::size_t k = 0; k < quiet.size(); ++k) quiet[k] = 0.005f * std::sin(0.0144f * static_cast<float>(k));
  EXPECT_EQ(pitch_hz(quiet, sr), 0.0);  // RMS 0.0035
  // Noise has no period.
  testing::Pluck hiss;
  hiss.f0 = 1e9;  // no harmonics below the top: noise alone
  hiss.noise = 0.1;
  EXPECT_EQ(pitch_hz(testing::pluck_span(hiss, sr, 0, 4096), sr), 0.0);
  // Outside 60-1400 Hz.
  for (double f : {50.0, 1600.0}) {
    std::vector<float> s(4096);
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = 0.3f * static_cast<float>(std::sin(2 * M_PI * f * k / sr));
    EXPECT_EQ(pitch_hz(s, sr), 0.0) << f;
  }
  EXPECT_EQ(json_text(pitch(std::vector<float>(10, 0.0f), sr)), R"({"note": null})");
}

// ---------------------------------------------------------------- window

TEST(TunerWindowTest, KeepsTheNewestWholeBlocks) {
  EXPECT_EQ(TunerWindow::blocks_for(64), 64u);
  EXPECT_EQ(TunerWindow::blocks_for(256), 16u);
  EXPECT_EQ(TunerWindow::blocks_for(1024), 8u);
  EXPECT_EQ(TunerWindow::blocks_for(0), 8u);

  TunerWindow w(3, 4);
  std::vector<float> out;
  w.snapshot(out);
  EXPECT_TRUE(out.empty());
  w.push(std::vector<float>{1, 1});
  w.push(std::vector<float>{2, 2, 2});
  w.snapshot(out);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 2, 2, 2}));
  w.push(std::vector<float>{3});
  w.push(std::vector<float>{4, 5, 6, 7, 8, 9});  // longer than a block: its last 4 frames
  w.push(std::vector<float>{});                  // an empty block changes nothing
  w.snapshot(out);
  EXPECT_EQ(out, (std::vector<float>{2, 2, 2, 3, 6, 7, 8, 9}));
  for (int k = 0; k < 100; ++k) w.push(std::vector<float>{static_cast<float>(k)});
  w.snapshot(out);
  EXPECT_EQ(out, (std::vector<float>{97, 98, 99}));
}

// A writer thread pushes numbered blocks as an audio callback would while a
// reader snapshots: every snapshot is consecutive whole blocks, never a
// block half-written or a gap. Run under ThreadSanitizer in the tsan preset.
TEST(TunerWindowTest, SnapshotsAreWholeUnderAConcurrentWriter) {
  TunerWindow w(16, 64);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<float> block(64);
    for (int seq = 1; !stop.load(); ++seq) {
      const std::size_t len = 32 + static_cast<std::size_t>(seq % 33);
      std::fill(block.begin(), block.begin() + static_cast<long>(len), static_cast<float>(seq));
      w.push(std::span<const float>(block.data(), len));
      if (seq % 64 == 0) std::this_thread::yield();
    }
  });
  std::vector<float> out;
  long bad = 0, taken = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    w.snapshot(out);
    if (out.empty()) continue;
    ++taken;
    // Runs of one value, each run a whole block (its length follows from its
    // number), numbers rising by one.
    std::size_t i = 0;
    float prev = 0.0f;
    while (i < out.size()) {
      const float v = out[i];
      std::size_t j = i;
      while (j < out.size() && out[j] == v) ++j;
      const std::size_t len = 32 + static_cast<std::size_t>(static_cast<long>(v) % 33);
      if (j - i != len || (prev != 0.0f && v != prev + 1.0f)) ++bad;
      prev = v;
      i = j;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(taken, 0);
}

TEST(TunerRecord, AnswersOnlyWhileRunning) {
  const int sr = 48000;
  TunerWindow w(TunerWindow::blocks_for(256), 256);
  EXPECT_EQ(json_text(tuner_record(&w, true, sr)), R"({"note": null, "running": true})");
  testing::Pluck p;
  p.f0 = 110.0;
  const auto x = testing::pluck_span(p, sr, 0, 8192);
  w.push(std::span<const float>(x.data(), 256));  // fewer than 1024 samples yet
  EXPECT_EQ(json_text(tuner_record(&w, true, sr)), R"({"note": null, "running": true})");
  for (std::size_t k = 256; k < x.size(); k += 256) w.push(std::span<const float>(x.data() + k, 256));
  const Json r = tuner_record(&w, true, sr);
  EXPECT_EQ(r["note"], "A2");
  EXPECT_EQ(r["cents"], 0);
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(json_text(tuner_record(&w, false, sr)), R"({"note": null, "running": false})");
  EXPECT_EQ(json_text(tuner_record(nullptr, true, sr)), R"({"note": null, "running": true})");
}

// ---------------------------------------------------------------- meters

TEST(Meters, PeaksDecayByReading) {
  PeakMeters m;
  EXPECT_EQ(json_text(m.read(5.33, false)), R"({"in": 0.0, "out": 0.0, "latency_ms": 5.3, "running": false})");
  m.lift_in(peak(std::vector<float>{0.1f, -0.8f, 0.3f}));
  m.lift_out(0.4f);
  m.lift_out(0.25f);  // lower: no change
  EXPECT_EQ(json_text(m.read(12.25, true)), R"({"in": 0.8, "out": 0.4, "latency_ms": 12.2, "running": true})");
  EXPECT_EQ(json_text(m.read(12.25, true)), R"({"in": 0.44, "out": 0.22, "latency_ms": 12.2, "running": true})");
  EXPECT_EQ(json_text(m.read(12.25, true)), R"({"in": 0.242, "out": 0.121, "latency_ms": 12.2, "running": true})");
  m.lift_in(0.2f);  // lower than the decayed 0.1331
  EXPECT_NEAR(m.in(), 0.2, 1e-6);
  EXPECT_EQ(peak(std::vector<float>{}), 0.0f);
}

}  // namespace
}  // namespace gv::amp
