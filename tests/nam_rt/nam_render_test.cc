// The nam-render program, run as a child process on fixture inputs written
// as WAV files, reproduces the expected outputs; a bad model fails with the
// runtime's message and exit status 1.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nam_rt/fixtures.h"
#include "platform/files.h"
#include "support/process.h"

namespace gv::nam {
namespace {

namespace fs = std::filesystem;
using test::deviation;
using test::fixture;
using test::read_f32;

// Each test gets its own scratch folder through tmp_, and the static helpers run the program and
// move float samples in and out of WAV files with libsndfile.
class NamRender : public ::testing::Test {
 protected:
  // Runs nam-render with `args`; returns the exit status, its output and
  // error text in `text`.
  static int run(const std::vector<std::string>& args, std::string& text) {
    // The child runs with this process's environment; NAM_RENDER_PATH names the program to start.
    const gv::test::ProcResult r = gv::test::run_process(NAM_RENDER_PATH, args, gv::test::inherited_env());
    // Output and error text are appended, not assigned, so a test that runs the program twice
    // keeps the text of both runs for its failure messages.
    text += r.out + r.err;
    return r.exit_code;
  }

  // Writes x as a 48 kHz two-channel file in the given libsndfile format; a failed open records a
  // fatal failure and returns from this helper without writing.
  static void write_wav(const fs::path& path, const std::vector<float>& x, int format) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;  // the program takes the first channel
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> frames(2 * x.size());
    // The second channel carries -x: a mono downmix would cancel to silence and the second channel
    // alone would be inverted, so only a program that reads the first channel reproduces the
    // expected outputs.
    for (size_t i = 0; i < x.size(); ++i) {
      frames[2 * i] = x[i];
      frames[2 * i + 1] = -x[i];
    }
    // libsndfile counts frames, not samples: x.size() frames consume all 2 * x.size() interleaved
    // values.
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
  }

  // Returns an empty vector when the file cannot be opened, which the size assertions then catch;
  // the buffer holds one value per frame, matching the mono output the tests expect.
  static std::vector<float> read_wav(const fs::path& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> x(static_cast<size_t>(info.frames));
    sf_readf_float(f, x.data(), info.frames);
    sf_close(f);
    return x;
  }

  const gv::TempDir tmp_{"nam_render_test"};
  // Initialising dir_ from tmp_ works because tmp_ is declared first and members are initialised
  // in declaration order.
  const fs::path dir_ = tmp_.path();
};

TEST_F(NamRender, ReproducesTheFixtures) {
  const struct {
    const char* model;
    const char* input;
    const char* expected;
    // Extra command-line arguments; an empty list leaves the block size at the program's default.
    std::vector<std::string> block;
  } cases[] = {
      {"wavenet_a1_standard.nam", "in_burst.f32", "out__wavenet_a1_standard__burst__b64.f32", {}},
      {"wavenet.nam", "in_sweep.f32", "out__wavenet__sweep__b64.f32", {"--block", "100"}},
      {"lstm.nam", "in_example.f32", "out__lstm__example__b64.f32", {"--block", "4096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Every case reuses the same two file names, so each run overwrites the previous case's input
    // and output.
    const fs::path in = dir_ / "in.wav", out = dir_ / "out.wav";
    write_wav(in, read_f32(fixture(c.input)), SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    std::string text;
    std::vector<std::string> args{"--model", fixture(c.model)};
    args.insert(args.end(), c.block.begin(), c.block.end());
    args.insert(args.end(), {in.string(), out.string()});
    // A failing run ends the whole test, skipping any later cases, and prints the program's output
    // and error text.
    ASSERT_EQ(run(args, text), 0) << text;
    SF_INFO info;
    const auto got = read_wav(out, info);
    const auto expected = read_f32(fixture(c.expected));
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    ASSERT_EQ(got.size(), expected.size());
    // Both the worst single-sample error and the rms figure over the whole signal must stay under
    // their bounds.
    const auto d = deviation(got, expected);
    EXPECT_LE(d.max_abs, 5e-5);
    EXPECT_LE(d.rms, 1e-6);
  }
}

// Input gain goes in before the model: --drive 2 on x equals x * 2.
TEST_F(NamRender, DriveScalesTheInput) {
  auto x = read_f32(fixture("in_sweep.f32"));
  // 9600 samples are 0.2 s at 48 kHz, enough to compare while keeping both runs short.
  x.resize(9600);
  std::vector<float> doubled(x);
  // Doubling a float is exact unless it overflows, so b holds precisely the samples a gain of 2
  // should produce and the two outputs can be compared bit for bit.
  for (float& s : doubled) s *= 2.0f;
  const fs::path a = dir_ / "a.wav", b = dir_ / "b.wav", ya = dir_ / "ya.wav", yb = dir_ / "yb.wav";
  write_wav(a, x, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  write_wav(b, doubled, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::string model = fixture("wavenet.nam");
  std::string text;
  ASSERT_EQ(run({"--model", model, "--drive", "2", a.string(), ya.string()}, text), 0) << text;
  ASSERT_EQ(run({"--model", model, b.string(), yb.string()}, text), 0) << text;
  SF_INFO info;
  const auto got = read_wav(ya, info), want = read_wav(yb, info);
  ASSERT_EQ(got.size(), x.size());
  EXPECT_EQ(got, want);
}

// --cab runs the cabinet stage after the model: a response of one sample of
// delay (flat magnitude, so normalising leaves it alone) delays the output.
TEST_F(NamRender, CabinetFollowsTheModel) {
  auto x = read_f32(fixture("in_sweep.f32"));
  x.resize(4800);
  const fs::path in = dir_ / "in.wav", ir = dir_ / "ir.wav", dry = dir_ / "dry.wav", wet = dir_ / "wet.wav";
  write_wav(in, x, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // The response is 0 then 1, one sample of delay at unit gain, written in the same stereo float
  // format as the input.
  write_wav(ir, {0.0f, 1.0f}, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::string model = fixture("wavenet.nam");
  std::string text;
  ASSERT_EQ(run({"--model", model, in.string(), dry.string()}, text), 0) << text;
  ASSERT_EQ(run({"--model", model, "--cab", ir.string(), in.string(), wet.string()}, text), 0) << text;
  SF_INFO info;
  const auto a = read_wav(dry, info), b = read_wav(wet, info);
  ASSERT_EQ(a.size(), x.size());
  ASSERT_EQ(b.size(), x.size());
  // The first cabinet output comes from the response's leading zero alone.
  EXPECT_EQ(b[0], 0.0f);
  // Output i of the cabinet run must match output i - 1 of the plain run, e.g. b[1] against a[0];
  // ASSERT_NEAR stops at the first mismatch and reports its index.
  for (size_t i = 1; i < x.size(); ++i) ASSERT_NEAR(b[i], a[i - 1], 1e-6) << i;
}

TEST_F(NamRender, BadModelFailsWithTheRuntimeMessage) {
  const fs::path bad = dir_ / "bad.nam", in = dir_ / "in.wav", out = dir_ / "out.wav";
  {
    FILE* f = std::fopen(bad.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Well-formed JSON naming an architecture the test expects the runtime to reject.
    std::fputs("{\"version\": \"0.5.4\", \"architecture\": \"Transformer\", \"config\": {}, \"weights\": []}", f);
    std::fclose(f);
  }
  // The input is 24-bit PCM, unlike the float files the other tests write.
  write_wav(in, std::vector<float>(640, 0.1f), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  std::string text;
  EXPECT_EQ(run({"--model", bad.string(), in.string(), out.string()}, text), 1);
  // The quoted name is bad.nam alone, so the message must show the model's file name rather than
  // its full path inside dir_.
  EXPECT_NE(text.find("Cannot load the amp model “bad.nam”: the architecture “Transformer” is not supported"),
            std::string::npos)
      << text;
  // A failed load must leave no output file behind.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace gv::nam
