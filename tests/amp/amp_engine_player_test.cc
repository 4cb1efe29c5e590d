// The backing-track player: PCM conversion, resampling to the engine's rate,
// reading with stems, offsets, gains and the A-B loop, the transport
// commands and the track state record, and a song replaced while a reader
// thread plays it.

#include "amp/amp_engine_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "amp/amp_spike.h"

namespace gv::amp {
namespace {

std::string bytes_of(const std::vector<std::int16_t>& v) {
  std::string s(v.size() * 2, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}
std::string bytes_of(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// A mono stem whose frame k holds base + k / 1000 (exact enough to name the
// frame a read landed on).
Audio ramp(long frames, float base = 0.0f, int ch = 1) {
  Audio a;
  a.frames = frames;
  a.ch = ch;
  for (long k = 0; k < frames; ++k) {
    for (int c = 0; c < ch; ++c) a.data.push_back(base + static_cast<float>(k) / 1000.0f + static_cast<float>(c) * 100.0f);
  }
  return a;
}
Audio constant(long frames, float v, int ch = 1) {
  Audio a;
  a.frames = frames;
  a.ch = ch;
  a.data.assign(static_cast<std::size_t>(frames * ch), v);
  return a;
}

// The player's read: a fresh block of n frames x ch.
std::vector<float> read_block(Player& p, long n) {
  std::vector<float> out(static_cast<std::size_t>(n * p.ch()), 0.0f);
  if (!p.read(out.data(), n, p.ch())) return {};
  return out;
}

// ---------------------------------------------------------------- conversion

TEST(PlayerPcm, ConvertsSamplesAndFrames) {
  Audio a = pcm_to_float(bytes_of(std::vector<std::int16_t>{-32768, 32767, 0, 16384}), 2, "i16");
  EXPECT_EQ(a.ch, 2);
  EXPECT_EQ(a.frames, 2);
  EXPECT_EQ(a.data[0], -1.0f);
  EXPECT_NEAR(a.data[1], 0.999969f, 1e-6f);
  EXPECT_EQ(a.data[2], 0.0f);
  EXPECT_EQ(a.data[3], 0.5f);

  // Any other format reads 32-bit floats; a channel count below 1 reads as 1;
  // samples that are not numbers become silence.
  Audio f = pcm_to_float(bytes_of(std::vector<float>{0.25f, -0.5f, NAN, INFINITY}), 0, "f32");
  EXPECT_EQ(f.ch, 1);
  EXPECT_EQ(f.frames, 4);
  EXPECT_EQ(f.data, (std::vector<float>{0.25f, -0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(pcm_to_float(bytes_of(std::vector<float>{1.0f}), 1, "whatever").data, std::vector<float>{1.0f});
  EXPECT_EQ(pcm_to_float("", 2, "i16").frames, 0);
}

TEST(PlayerPcm, RefusesBodiesOfTheWrongLength) {
  struct Case {
    std::size_t bytes;
    long long ch;
    const char* fmt;
    const char* message;
  };
  const Case cases[] = {
      {3, 1, "i16", "That audio upload is cut off — 3 bytes is not a whole number of 16-bit samples."},
      {6, 1, "f32", "That audio upload is cut off — 6 bytes is not a whole number of 32-bit float samples."},
      {6, 2, "i16", "That audio upload is cut off — 3 samples do not fill whole frames of 2 channels."},
      {20, 2, "f32", "That audio upload is cut off — 5 samples do not fill whole frames of 2 channels."},
      {8, 5000, "f32", "That audio upload names 5000 channels — at most 1024 are supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      pcm_to_float(std::string(c.bytes, '\0'), c.ch, c.fmt);
      ADD_FAILURE() << "accepted";
    } catch (const AmpError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------- resampling

TEST(PlayerResample, LengthIsTheCeilingOfTheRatio) {
  struct Case {
    long frames;
    long long sr;
    int target;
    long want;
  };
  const Case cases[] = {
      {441, 44100, 48000, 480},     // exact
      {1000, 44100, 48000, 1089},   // 1088.43
      {1, 44100, 48000, 2},         // 1.09
      {1000, 48000, 44100, 919},    // 918.75
      {999, 22050, 48000, 2175},    // 2174.69
      {1000, 48000, 48000, 1000},   // untouched
      {1000, 32000, 0, 1500},       // a rate of 0 reads as 48000
      {7, 48000, 8000, 2},          // 1.17
      {0, 44100, 48000, 0},         // nothing to convert
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " @ " + std::to_string(c.sr) + " -> " + std::to_string(c.target));
    Audio out = to_engine_rate(constant(c.frames, 0.25f, 2), c.sr, c.target);
    EXPECT_EQ(out.frames, c.want);
    EXPECT_EQ(out.ch, 2);
    EXPECT_EQ(out.data.size(), static_cast<std::size_t>(c.want * 2));
  }
  for (long long bad : {0LL, -44100LL, 1LL, 999LL, 1000001LL}) {
    SCOPED_TRACE(bad);
    try {
      to_engine_rate(constant(10, 0.1f), bad, 48000);
      ADD_FAILURE() << "accepted";
    } catch (const AmpError& e) {
      EXPECT_STREQ(e.what(), "The audio's sample rate must be between 1000 and 1000000 Hz.");
    }
  }
  EXPECT_THROW(to_engine_rate(constant(10, 0.1f), 48000, 2'000'000'000), AmpError);
  EXPECT_THROW(to_engine_rate(constant(10, 0.1f), 48000, 5), AmpError);
}

// A tone resampled from 44.1 kHz is the same tone at 48 kHz: in phase from
// the first frame (no filter delay) to the last (nothing held back).
TEST(PlayerResample, StaysAlignedToTheEnd) {
  const double hz = 441.0;
  Audio in;
  in.frames = 44100 / 2;
  in.ch = 2;
  for (long k = 0; k < in.frames; ++k) {
    const float v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * k / 44100.0));
    in.data.push_back(v);
    in.data.push_back(-v);
  }
  Audio out = to_engine_rate(in, 44100, 48000);
  ASSERT_EQ(out.frames, 24000);
  double worst = 0.0;
  // The resampler's filter rings over the cut at both ends of the input; a
  // few milliseconds in, the tone must match to within its stopband.
  for (long k = 240; k < out.frames - 240; ++k) {
    const double want = 0.5 * std::sin(2.0 * std::numbers::pi * hz * k / 48000.0);
    worst = std::max(worst, std::abs(out.data[static_cast<std::size_t>(2 * k)] - want));
    worst = std::max(worst, std::abs(out.data[static_cast<std::size_t>(2 * k + 1)] + want));
  }
  EXPECT_LT(worst, 1e-3);
}

// ---------------------------------------------------------------- reading

TEST(PlayerRead, MixesStemsAtTheirOffsetsAndGains) {
  Player p;
  EXPECT_TRUE(read_block(p, 4).empty());  // no song: nothing
  p.load_stem("1", ramp(4, 1.0f), 0);     // mono: both channels
  p.load_stem("2", ramp(2, 2.0f, 2), 3);  // stereo, starting at frame 3
  p.set_mix({{"2", 0.5}});
  EXPECT_EQ(p.ch(), 2);
  EXPECT_EQ(p.nframes(), 5);
  const std::vector<float> b = read_block(p, 6);
  const std::vector<float> want = {
      1.000f, 1.000f,                                  // frame 0: stem 1
      1.001f, 1.001f,                                  // frame 1
      1.002f, 1.002f,                                  // frame 2
      1.003f + 0.5f * 2.000f, 1.003f + 0.5f * 102.0f,  // frame 3: stem 2 joins at half gain
      0.5f * 2.001f, 0.5f * 102.001f,                  // frame 4: stem 1 has ended
      0.0f, 0.0f,                                      // frame 5: past the song
  };
  ASSERT_EQ(b.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(b[i], want[i], 1e-5f) << i;
  // The song ended: stopped at its end, the next read stays silent.
  EXPECT_FALSE(p.playing());
  EXPECT_EQ(p.pos(), 5);
}

TEST(PlayerRead, MuteSoloAndWideStems) {
  Player p;
  p.load_stem("a", constant(8, 0.1f), 0);
  p.load_stem("b", constant(8, 0.2f), 0);
  p.load_stem("c", ramp(8, 0.0f, 3), 0);  // third channel dropped on a 2-channel player
  EXPECT_EQ(p.ch(), 2);
  p.set_mix({{"a", 0}, {"c", 0}});  // solo "b"
  std::vector<float> b = read_block(p, 2);
  EXPECT_EQ(b, (std::vector<float>{0.2f, 0.2f, 0.2f, 0.2f}));
  p.set_mix({{"a", 1}, {"b", "0"}, {"c", -3}});  // text converts; negatives floor at 0
  b = read_block(p, 1);
  EXPECT_EQ(b, (std::vector<float>{0.1f, 0.1f}));

  // A six-channel single file gives six channels; the engine takes the first
  // min(its channels, 6) of them.
  p.load(ramp(4, 0.0f, 6), "six");
  EXPECT_EQ(p.ch(), 6);
  std::vector<float> out(2 * 2, 0.0f);
  p.track({{"cmd", "play"}}, 48000);
  ASSERT_TRUE(p.mix_into(out.data(), 2, 2));
  EXPECT_NEAR(out[0], 0.35f * 0.0f, 1e-6f);
  EXPECT_NEAR(out[1], 0.35f * 100.0f, 1e-4f);
  EXPECT_NEAR(out[2], 0.35f * 0.001f, 1e-6f);
  EXPECT_NEAR(out[3], 0.35f * 100.001f, 1e-4f);
}

TEST(PlayerRead, LoopJumpsBackWithinTheBlock) {
  Player p;
  p.load(ramp(48000), "loop");  // 1 s at 48 kHz, mono
  p.track({{"cmd", "seek"}, {"ms", 9}, {"loop", {{"a", 5}, {"b", 10}}}}, 48000);  // frames 240 .. 480
  EXPECT_EQ(p.pos(), 432);
  std::vector<float> b = read_block(p, 100);
  // 48 frames up to the loop's end, then on from its start without a gap.
  for (long k = 0; k < 100; ++k) {
    const long frame = k < 48 ? 432 + k : 240 + (k - 48);
    EXPECT_NEAR(b[static_cast<std::size_t>(k)], static_cast<float>(frame) / 1000.0f, 1e-5f) << k;
  }
  EXPECT_EQ(p.pos(), 292);
  // A block longer than the loop wraps several times.
  b = read_block(p, 1000);
  EXPECT_EQ(p.pos(), 240 + (292 - 240 + 1000) % 240);
  // Clearing the loop plays on to the song's end.
  p.track({{"loop", nullptr}}, 48000);
  EXPECT_EQ(p.track_state(48000)["loop"], Json(nullptr));
}

TEST(PlayerRead, SeekLandsOnTheRightSample) {
  struct Case {
    double ms;
    int sr;
    long long pos;
  };
  // trunc(ms / 1000 * sr), clamped to [0, nf]; nf is 48000 frames.
  const Case cases[] = {{0, 48000, 0},         {1, 48000, 48},       {10.5, 48000, 504}, {999.99, 48000, 47999},
                        {2000, 48000, 48000},  {-5, 48000, 0},       {1, 44100, 44},     {250, 0, 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    Player p;
    p.load(ramp(48000), "");
    p.track({{"cmd", "seek"}, {"ms", c.ms}}, c.sr);
    EXPECT_EQ(p.pos(), c.pos);
    p.track({{"cmd", "play"}}, 48000);
    std::vector<float> out(1, 0.0f);
    p.mix_into(out.data(), 1, 1);
    if (c.pos < 48000) {
      EXPECT_NEAR(out[0], 0.35f * static_cast<float>(c.pos) / 1000.0f, 1e-4f);
    } else {
      // Seeking past the end clamps there; the next read stops playback.
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_FALSE(p.playing());
    }
  }
}

// An offset stem contributes silence before and after its span.
TEST(PlayerRead, LateStemIsSilentOutsideItsSpan) {
  Player p;
  p.load_stem("bed", constant(4 * 48000, 0.0f), 0);
  p.load_stem("late", constant(48000, 0.5f), 2 * 48000);
  std::vector<float> out(2, 0.0f);
  for (long long at : {0LL, 2 * 48000LL - 1, 2 * 48000LL, 3 * 48000LL - 1, 3 * 48000LL}) {
    SCOPED_TRACE(at);
    p.track({{"cmd", "seek"}, {"ms", at}}, 1000);  // at 1000 Hz a millisecond is a frame
    std::fill(out.begin(), out.end(), 0.0f);
    p.read(out.data(), 1, 2);
    const bool inside = at >= 2 * 48000 && at < 3 * 48000;
    EXPECT_EQ(out[0], inside ? 0.5f : 0.0f);
  }
}

// ---------------------------------------------------------------- rate

Audio sine(long frames, double hz, int rate) {
  Audio a;
  a.frames = frames;
  a.rate = rate;
  for (long k = 0; k < frames; ++k) a.data.push_back(static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * k / rate)));
  return a;
}

TEST(PlayerRate, MillisecondsToFrames) {
  EXPECT_EQ(ms_to_frames(9, 48000), 432);  // 9 / 1000 * 48000 would give 431.99999
  EXPECT_EQ(ms_to_frames(1.5, 44100), 66);
  EXPECT_EQ(ms_to_frames(-1.5, 48000), -72);
  EXPECT_EQ(ms_to_frames(NAN, 48000), 0);
  EXPECT_EQ(ms_to_frames(1e300, 48000), 9'000'000'000'000'000LL);
}

// The engine settles at 44.1 kHz after the song was loaded for 48 kHz: the
// song is converted, and plays at its pitch from the same moment.
TEST(PlayerRate, SongFollowsTheEngineRate) {
  Player p;
  p.load(sine(48000, 480.0, 48000), "tone");
  p.track({{"cmd", "seek"}, {"ms", 500}, {"loop", {{"a", 250}, {"b", 750}}}}, 48000);
  p.set_rate(44100);
  EXPECT_EQ(p.nframes(), 44100);
  EXPECT_EQ(p.pos(), 22050);
  const Json st = p.track_state(44100);
  EXPECT_EQ(st["pos_ms"], 500);
  EXPECT_EQ(st["dur_ms"], 1000);
  EXPECT_EQ(st["loop"], (Json{{"a", 250}, {"b", 750}}));
  ASSERT_EQ(p.ch(), 1);
  const std::vector<float> b = read_block(p, 200);
  for (long k = 0; k < 200; ++k) {
    const double want = 0.5 * std::sin(2 * std::numbers::pi * 480.0 * static_cast<double>(22050 + k) / 44100.0);
    EXPECT_NEAR(b[static_cast<std::size_t>(k)], want, 1e-3) << k;
  }
  // A stem that arrives at the engine's new rate brings the song along,
  // offsets included: 100 ms stays 100 ms.
  Player q;
  q.load_stem("a", sine(48000, 480.0, 48000), 4800);
  q.load_stem("b", sine(44100, 441.0, 44100), 0);
  EXPECT_EQ(q.nframes(), 4410 + 44100);
  EXPECT_EQ(q.track_state(44100)["dur_ms"], 1100);
  q.set_rate(44100);  // already there: nothing changes
  EXPECT_EQ(q.nframes(), 4410 + 44100);
}

// A start that settles at another rate converts a long song (about a second
// of resampling here): a report asked for meanwhile answers while the
// conversion still runs, with the song as it was until the converted one is
// published whole.
TEST(PlayerRate, ReportsAnswerWhileTheSongIsConverted) {
  Player p;
  for (const char* id : {"a", "b", "c", "d"}) {
    Audio a = constant(60 * 48000, 0.25f);
    a.rate = 48000;
    p.load_stem(id, std::move(a), 0);
  }
  p.track({{"cmd", "seek"}, {"ms", 30000}}, 48000);
  const Json before = p.track_state(48000);
  // Reports asked for while the start converts: with the conversion outside
  // the player's lock, hundreds answer with the song as it was; a report that
  // waited for the lock would see the converted song at once.
  std::atomic<bool> converting{false}, done{false};
  std::thread start([&] {
    converting = true;
    p.set_rate(44100);
    done = true;
  });
  while (!converting.load()) std::this_thread::yield();
  int answered_during = 0;
  Json during = before;
  while (!done.load()) {
    const Json st = p.track_state(48000);
    if (p.nframes() == 60 * 48000) {
      ++answered_during;
      during = st;
    }
  }
  start.join();
  EXPECT_GE(answered_during, 20) << "the reports waited for the conversion";
  EXPECT_EQ(during, before);
  EXPECT_EQ(p.nframes(), 60 * 44100);
  EXPECT_EQ(p.pos(), 30 * 44100);
  EXPECT_EQ(p.track_state(44100)["pos_ms"], 30000);
  EXPECT_EQ(p.track_state(44100)["stems"], 4);
}

// ---------------------------------------------------------------- transport and record

TEST(PlayerTrack, StateRecord) {
  Player p;
  EXPECT_EQ(json_text(p.track_state(48000)),
            R"({"loaded": false, "name": "", "playing": false, "pos_ms": 0, "dur_ms": 0, "level": 0.35, )"
            R"("stems": 0, "mix": {}, "loop": null})");
  p.track({{"cmd", "play"}}, 48000);  // nothing loaded: stays stopped
  EXPECT_FALSE(p.playing());

  p.set_mix({{"gtr", 0.25}, {"bad", "loud"}});  // a gain before its stem stays; a non-number is skipped
  p.load_stem("gtr", constant(96000, 0.1f), 0);
  p.load_stem("bass", constant(48000, 0.1f), 24000);
  p.set_name("Song");
  p.track({{"cmd", "play"}, {"level", "0.5"}, {"loop", {{"a", 500}, {"b", 1500.4}}}}, 48000);
  EXPECT_TRUE(p.playing());
  EXPECT_EQ(json_text(p.track_state(48000)),
            R"({"loaded": true, "name": "Song", "playing": true, "pos_ms": 0, "dur_ms": 2000, "level": 0.5, )"
            R"("stems": 2, "mix": {"gtr": 0.25, "bass": 1.0}, "loop": {"a": 500, "b": 1500}})");

  // Positions round halves to even: 24 frames is 0.5 ms, 72 frames 1.5 ms.
  p.track({{"cmd", "seek"}, {"ms", 0.5}}, 48000);
  EXPECT_EQ(p.track_state(48000)["pos_ms"], 0);
  p.track({{"cmd", "seek"}, {"ms", 1.5}}, 48000);
  EXPECT_EQ(p.track_state(48000)["pos_ms"], 2);

  p.track({{"cmd", "stop"}}, 48000);
  EXPECT_FALSE(p.playing());
  EXPECT_EQ(p.pos(), 0);
  p.clear_stems();
  const Json s = p.track_state(48000);
  EXPECT_EQ(s["loaded"], false);
  EXPECT_EQ(s["name"], "Song");
  EXPECT_EQ(s["mix"], Json::object());
  EXPECT_EQ(s["loop"], Json(nullptr));
}

TEST(PlayerTrack, BadValuesAreRefusedInTheirOwnWords) {
  struct Case {
    Json cmd;
    const char* message;
  };
  const Case cases[] = {
      {{{"cmd", "seek"}, {"ms", "soon"}}, "The seek position must be a number of milliseconds."},
      {{{"cmd", "seek"}, {"ms", nullptr}}, "The seek position must be a number of milliseconds."},
      {{{"level", "loud"}}, "The track level must be a number."},
      {{{"level", "nan"}}, "The track level must be a number."},
      {{{"level", "inf"}}, "The track level must be a number."},
      {{{"loop", {{"a", "x"}, {"b", 100}}}}, "The loop points must be numbers of milliseconds."},
      {{{"loop", "yes"}}, "The loop must be an object with “a” and “b” in milliseconds."},
      {{{"loop", {{"a", 100}}}},
       "The loop must end after it starts, within the song — set B after A, before the song's end."},
      {{{"loop", {{"a", 900}, {"b", 300}}}},
       "The loop must end after it starts, within the song — set B after A, before the song's end."},
      {{{"loop", {{"a", 5000}, {"b", 6000}}}},  // beyond the song's 1 s
       "The loop must end after it starts, within the song — set B after A, before the song's end."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    Player p;
    p.load(constant(48000, 0.1f), "");
    p.track({{"loop", {{"a", 100}, {"b", 200}}}}, 48000);
    try {
      p.track(c.cmd, 48000);
      ADD_FAILURE() << "accepted";
    } catch (const AmpError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The loop set before stays.
    EXPECT_EQ(p.track_state(48000)["loop"], (Json{{"a", 100}, {"b", 200}}));
  }
  // Steps before the failing one keep their effect.
  Player p;
  p.load(constant(48000, 0.1f), "");
  EXPECT_THROW(p.track({{"cmd", "play"}, {"level", "x"}}, 48000), AmpError);
  EXPECT_TRUE(p.playing());
}

// A reader thread plays while the control side replaces the song, reloads
// stems, loops, seeks and clears: every block comes from one whole song (the
// single stem's constant value, never a mixture), and nothing crashes. Run
// under ThreadSanitizer in the tsan preset.
TEST(PlayerConcurrency, ReaderSeesWholeSongs) {
  Player p;
  p.load(constant(4800, 1.0f), "");
  p.track({{"cmd", "play"}, {"level", 1}}, 48000);
  std::atomic<bool> stop{false};
  std::atomic<long> mixed{0}, blocks{0};
  std::thread reader([&] {
    std::vector<float> out(64 * 2);
    while (!stop.load()) {
      std::fill(out.begin(), out.end(), 0.0f);
      if (!p.mix_into(out.data(), 64, 2)) {
        std::this_thread::yield();
        continue;
      }
      float seen = 0.0f;
      for (float v : out) {
        if (v == 0.0f) continue;
        if (seen == 0.0f) seen = v;
        if (v != seen) mixed.fetch_add(1);
      }
      blocks.fetch_add(1);
    }
  });
  for (int round = 0; round < 400; ++round) {
    const float v = static_cast<float>(round % 7 + 1);
    try {
      switch (round % 4) {
        case 0: p.load(constant(4800 + round, v, 1 + round % 2), ""); break;
        case 1: p.load_stem("_mix", constant(2400, v), 0); break;
        case 2: p.track({{"loop", {{"a", 10}, {"b", 40}}}, {"cmd", "seek"}, {"ms", 20}}, 48000); break;
        default: p.track({{"loop", nullptr}, {"cmd", "play"}}, 48000); break;
      }
    } catch (const AmpError&) {
      // A loop on a song just cleared is refused; the reader plays on.
    }
    if (round % 50 == 49) p.clear_stems();
    p.track({{"cmd", "play"}}, 48000);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(blocks.load(), 0);
}

}  // namespace
}  // namespace gv::amp
