#include <gtest/gtest.h>

#include <cmath>

#include "amp/amp_spike.h"
#include "amp/amp_test_util.h"
#include "nam_rt/nam_model.h"

namespace gv::amp {
namespace {

using testing::TempDir;
using testing::write_linear_nam;

struct Built {
  double makeup;
  std::string printed;
};

Built build(const std::string& path, double sr, int block, double drive = 1.0, double out_db = 0.0) {
  ::testing::internal::CaptureStdout();
  Amp amp(path, sr, block, drive, -18.0, out_db);
  return {amp.makeup(), ::testing::internal::GetCapturedStdout()};
}

// The makeup an identity model should get: the lick's RMS after the
// warm-up blocks, brought to -18 dBFS.
double lick_makeup(double sr, int block) {
  const auto x = ref_lick(sr);
  const std::size_t n = x.size() / static_cast<std::size_t>(block) * static_cast<std::size_t>(block);
  double sq = 0;
  for (std::size_t i = 4 * static_cast<std::size_t>(block); i < n; ++i) sq += static_cast<double>(x[i]) * x[i];
  const double rms = std::sqrt(sq / static_cast<double>(n - 4 * static_cast<std::size_t>(block)));
  return std::pow(10.0, (-18.0 - 20.0 * std::log10(rms)) / 20.0);
}

TEST(AmpCalibration, IdentityModelAndCache) {
  TempDir dir;
  const std::string id = (dir.path() / "id.nam").string();
  write_linear_nam(id, {1.0});
  const double want = lick_makeup(48000, 64);
  // The lick sits at -15 dBFS and the target is -18: about 10^(-3/20).
  EXPECT_NEAR(want, std::pow(10.0, -3.0 / 20.0), 5e-3);

  const std::size_t before = cal().size();
  const Built first = build(id, 48000, 64);
  EXPECT_NEAR(first.makeup, want, 1e-5);
  EXPECT_EQ(first.printed, "  amp: id.nam  expected_sr=48000  drive=1.00  makeup=0.71x\n");
  EXPECT_EQ(cal().size(), before + 1);

  // Cached: nothing measured, the trim applies on top.
  const Built second = build(id, 48000, 4096, 2.5, 6.0);
  EXPECT_DOUBLE_EQ(second.makeup, first.makeup * std::pow(10.0, 6.0 / 20.0));
  EXPECT_EQ(second.printed, "  amp: id.nam  expected_sr=48000  drive=2.50  makeup=1.42x\n");
  EXPECT_EQ(cal().size(), before + 1);

  // Another rate is another entry, with the rate warning.
  const Built other = build(id, 44100, 64);
  EXPECT_NEAR(other.makeup, lick_makeup(44100, 64), 1e-5);
  EXPECT_EQ(other.printed,
            "  ! model expects 48000 Hz but stream is 44100 Hz — tone will be off; run --sr 48000\n"
            "  amp: id.nam  expected_sr=48000  drive=1.00  makeup=0.71x\n");
  EXPECT_EQ(cal().size(), before + 2);
}

TEST(AmpCalibration, ClampsAndLargeBlocks) {
  TempDir dir;
  struct Case {
    const char* name;
    double tap;
    double rate;  // 0: the file states none
    int block;
    double want;
    const char* printed;
  };
  const Case cases[] = {
      {"quiet.nam", 1e-4, 48000, 64, 40.0, "  amp: quiet.nam  expected_sr=48000  drive=1.00  makeup=40.00x\n"},
      {"loud.nam", 1000.0, 48000, 64, 0.05, "  amp: loud.nam  expected_sr=48000  drive=1.00  makeup=0.05x\n"},
      {"norate.nam", 0.5, 0, 64, 2 * lick_makeup(48000, 64),
       "  amp: norate.nam  expected_sr=-1  drive=1.00  makeup=1.42x\n"},
      // A block that leaves nothing after the warm-up is halved until it does.
      {"big.nam", 1.0, 48000, 16384, lick_makeup(48000, 4096),
       "  amp: big.nam  expected_sr=48000  drive=1.00  makeup=0.71x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = (dir.path() / c.name).string();
    write_linear_nam(p, {c.tap}, c.rate);
    const Built b = build(p, 48000, c.block);
    EXPECT_NEAR(b.makeup, c.want, 1e-5 * c.want);
    EXPECT_EQ(b.printed, c.printed);
  }
}

TEST(AmpStage, DriveModelMakeupAndErrors) {
  TempDir dir;
  const std::string p = (dir.path() / "half.nam").string();
  write_linear_nam(p, {0.5, 0.25});
  ::testing::internal::CaptureStdout();
  Amp amp(p, 48000, 64, 2.0);
  ::testing::internal::GetCapturedStdout();
  const auto x = testing::noise(300, 1);
  auto y = x;
  amp.process(y);  // larger than the block: split by the runtime
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double want = (0.5 * 2.0 * x[i] + (i ? 0.25 * 2.0 * x[i - 1] : 0.0)) * amp.makeup();
    ASSERT_NEAR(y[i], want, 1e-5) << i;
  }
  amp.set_drive(0.0);
  std::vector<float> z(64, 0.3f);
  amp.process(z);
  // The first sample still hears the previous block's last input.
  EXPECT_NEAR(z[0], 0.25 * 2.0 * x.back() * amp.makeup(), 1e-6);
  for (std::size_t i = 1; i < z.size(); ++i) EXPECT_EQ(z[i], 0.0f);

  EXPECT_THROW(Amp((dir.path() / "missing.nam").string(), 48000, 64), nam::NamError);
}

}  // namespace
}  // namespace gv::amp
