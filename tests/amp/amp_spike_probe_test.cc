// The latency probe: its listings and report as tables of cases (a made-up
// device table where no real device is at hand), its options, and a real
// passthrough on a JACK server of its own with the round trip of an injected
// click measured.

#include "amp/amp_spike_probe.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "amp/amp_spike_devices.h"
#include "amp/amp_test_util.h"
#include "amp/jack_fixture.h"

namespace gv::amp::probe {
namespace {

namespace fs = std::filesystem;

// Same capture as in the device tests, but reads back in chunks of up to 1023 characters.
struct Captured {
  Captured() : f(std::tmpfile()) {}
  ~Captured() { std::fclose(f); }
  [[nodiscard]] std::string text() const {
    // The flush sends buffered writes to the file before it is rewound and read.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[1024];
    while (std::fgets(buf, sizeof buf, f)) s += buf;
    return s;
  }
  std::FILE* f;
};

TEST(ProbeListing, DevicesInTheirFormat) {
  DeviceTable t;
  // Each API entry is a name with its default input and output ids. Each device entry is name, API
  // index, input and output channels, rate, and low input and output latency in seconds.
  t.apis = {{"MME", 1, 3}, {"Windows WASAPI", 2, 4}, {"ASIO", -1, -1}};
  // API index 7 has no entry, so its row shows "?". Names are cut to 38 characters, and padding
  // counts characters, not UTF-8 bytes, so the umlaut row stays aligned. 0.0107 s prints as
  // 10.7ms.
  t.devices = {
      {"Microsoft Sound Mapper - Input", 0, 2, 0, 44100, 0.09, 0.09},
      {"Line 1 (Virtual Audio Cable With A Very Long Name)", 0, 2, 2, 44100, 0.09, 0.09},
      {"IN 01-02 (Interface)", 1, 2, 0, 48000, 0.003, 0},
      {"OUT 01-02 (Interface)", 1, 0, 2, 48000, 0, 0.0107},
      {"Interface ASIO Driver Sample", 7, 8, 8, 48000, 0.00133, 0.00267},
      {"Kopfhörer (Ünterfäce)", 2, 0, 2, 48000, 0, 0.004},
  };
  Captured c;
  list_devices(t, c.f);
  // A missing direction leaves its "in:" or "out:" slot blank, and the column still lines up.
  EXPECT_EQ(c.text(),
            "=== Host APIs (lower latency: WASAPI/WDM-KS/ASIO > MME/DirectSound) ===\n"
            "  [0] MME                     default in=  1  out=  3\n"
            "  [1] Windows WASAPI          default in=  2  out=  4\n"
            "  [2] ASIO                    default in= -1  out= -1\n"
            "\n"
            "=== Devices (id | name | host API | ch | default low latency) ===\n"
            "  [ 0] Microsoft Sound Mapper - Input         MME            in:2       lo_in= 90.0ms lo_out= 90.0ms\n"
            "  [ 1] Line 1 (Virtual Audio Cable With A Ver MME            in:2 out:2 lo_in= 90.0ms lo_out= 90.0ms\n"
            "  [ 2] IN 01-02 (Interface)                   Windows WASAPI in:2       lo_in=  3.0ms lo_out=  0.0ms\n"
            "  [ 3] OUT 01-02 (Interface)                  Windows WASAPI out:2      lo_in=  0.0ms lo_out= 10.7ms\n"
            "  [ 4] Interface ASIO Driver Sample           ?              in:8 out:8 lo_in=  1.3ms lo_out=  2.7ms\n"
            "  [ 5] Kopfhörer (Ünterfäce)                  ASIO           out:2      lo_in=  0.0ms lo_out=  4.0ms\n"
            "\n"
            "Pick your interface's IN and OUT ids (prefer the WASAPI or WDM-KS rows), then:\n"
            "  gigvane-latency-probe --in <IN id> --out <OUT id> --block 64\n");
}

TEST(ProbeListing, ModelCatalogueWithFilters) {
  testing::TempDir d;
  // The tree has two 6505 amps in different folders, a hidden one, a text file, and upper-case
  // ".NAM".
  for (const char* f : {"amps/EVH/5150 6505+ Lead.nam", "amps/Peavey/6505 Crunch.NAM", "amps/Clean/Twin.nam",
                        "amps/.hidden/6505 Ghost.nam", "amps/notes.txt", "cabs/4x12 V30.wav"}) {
    testing::touch(d.path() / f);
  }
  struct Case {
    std::string subdir, ext, filt, want;
  };
  // The count is printed even when it is zero, and "amps" is never made singular. The filter
  // ignores case but looks only at file names. A missing subfolder gives a count of 0.
  const std::vector<Case> cases = {
      {"amps", ".nam", "", "=== 3 amps ===\n  Clean/Twin.nam\n  EVH/5150 6505+ Lead.nam\n  Peavey/6505 Crunch.NAM\n"},
      {"amps", ".nam", "6505", "=== 2 amps matching '6505' ===\n  EVH/5150 6505+ Lead.nam\n  Peavey/6505 Crunch.NAM\n"},
      {"amps", ".nam", "crunch", "=== 1 amps matching 'crunch' ===\n  Peavey/6505 Crunch.NAM\n"},
      // The folder name does not take part in the filter.
      {"amps", ".nam", "evh", "=== 0 amps matching 'evh' ===\n"},
      {"cabs", ".wav", "v30", "=== 1 cabs matching 'v30' ===\n  4x12 V30.wav\n"},
      {"irs", ".wav", "", "=== 0 irs ===\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.subdir + " / " + k.filt);
    Captured c;
    print_catalog(d.path(), k.subdir, {k.ext}, k.filt, c.f);
    EXPECT_EQ(c.text(), k.want);
  }
}

TEST(ProbeReport, FiguresAndVerdicts) {
  struct Case {
    double li_ms, lo_ms;
    int block, sr;
    std::string round_trip;
  };
  // Round trip is input plus output latency plus two blocks. 3.0+4.0+2·64/48000 s = 9.67 → 9.7 ms,
  // and 5.3+10.7+2·5.33 = 26.7 ms.
  const std::vector<Case> cases = {
      {3.0, 4.0, 64, 48000, "  ROUND TRIP     ~    9.7 ms   [PLAYABLE]"},
      {5.3, 10.7, 256, 48000, "  ROUND TRIP     ~   26.7 ms   [HIGH]"},
  };
  for (const Case& k : cases) {
    const Report r{.in = "3", .out = "4", .sr = k.sr, .block = k.block, .in_latency_s = k.li_ms / 1000,
                   .out_latency_s = k.lo_ms / 1000};
    Captured c;
    print_report(r, c.f);
    EXPECT_NE(c.text().find(k.round_trip + "\n"), std::string::npos) << c.text();
  }
  // The verdict's edges: exactly 15 ms is no longer playable, exactly 25 ms is high.
  for (const auto& [rt, word] : std::vector<std::pair<double, std::string>>{
           {14.99, "PLAYABLE"}, {15.0, "usable-ish"}, {24.99, "usable-ish"}, {25.0, "HIGH"}}) {
    // Below 15 ms is PLAYABLE, below 25 ms is usable-ish, and anything else is HIGH.
    EXPECT_EQ(verdict(rt), word) << rt;
  }
  const Report r{.in = "default", .out = "12", .sr = 44100, .block = 128, .exclusive = false,
                 .in_latency_s = 0.0029, .out_latency_s = 0.0058};
  Captured c;
  print_report(r, c.f);
  // The block line shows 128/44100 = 2.9 ms. The ring buffer is two blocks (5.8 ms). The total is
  // 2.9+5.8+5.8 = 14.5 ms. `exclusive` prints as "False".
  EXPECT_EQ(c.text(),
            "\n"
            "  in default -> out 12   44100 Hz   block 128 (2.9 ms)   exclusive=False\n"
            "  input  latency :    2.9 ms\n"
            "  output latency :    5.8 ms\n"
            "  ring buffer    :    5.8 ms\n"
            "  ROUND TRIP     ~   14.5 ms   [PLAYABLE]\n");
  Captured p, q;
  print_peak(0.0004, p.f);
  print_peak(0.25, q.f);
  // A peak of 0.0004 rounds to 0.000 and counts as silent; 0.25 counts as a signal.
  EXPECT_EQ(p.text(), "  input peak     : 0.000  (silent - plug the guitar into that input & play)\n");
  EXPECT_EQ(q.text(), "  input peak     : 0.250  (signal detected)\n");
}

TEST(ProbeRate, NegotiationOrder) {
  struct Case {
    int want;
    std::optional<double> input_default;
    std::set<int> accepted;
    int rate;
    std::string said;
  };
  // The wanted rate is tried first. The device default is rounded (95999.6 → 96000) and tried
  // next. Without a default, 48000 comes before 44100 and 88200 is reached too. A default of 0
  // counts as no default. When nothing opens, the wanted rate is returned with a warning.
  const std::vector<Case> cases = {
      {48000, 44100.0, {44100, 48000}, 48000, ""},
      {48000, 44100.0, {44100}, 44100, "  ! 48000 Hz not available on this device (exclusive) \u2014 using 44100 Hz\n"},
      {48000, 95999.6, {96000, 44100}, 96000, "  ! 48000 Hz not available on this device (exclusive) \u2014 using 96000 Hz\n"},
      {44100, std::nullopt, {88200}, 88200, "  ! 44100 Hz not available on this device (exclusive) \u2014 using 88200 Hz\n"},
      {22050, std::nullopt, {}, 22050, "  ! no standard rate opened cleanly; trying 22050 anyway\n"},
      // No default rate known: 48000 comes first, as the engine opens it.
      {96000, std::nullopt, {44100, 48000}, 48000,
       "  ! 96000 Hz not available on this device (exclusive) \u2014 using 48000 Hz\n"},
      {96000, 0.0, {44100, 48000}, 48000, "  ! 96000 Hz not available on this device (exclusive) \u2014 using 48000 Hz\n"},
  };
  for (const Case& k : cases) {
    Captured c;
    std::vector<int> tried;
    // The probe callback records each attempt and accepts only the rates in the case's set.
    const int got = negotiate_rate(k.want, k.input_default, [&](int sr) {
      tried.push_back(sr);
      return k.accepted.count(sr) > 0;
    }, c.f);
    EXPECT_EQ(got, k.rate);
    EXPECT_EQ(c.text(), k.said);
    // No rate is tried twice, the wanted one included.
    EXPECT_EQ(std::count(tried.begin(), tried.end(), k.want), 1);  // the wanted rate is tried once
    for (int sr : tried) EXPECT_EQ(std::count(tried.begin(), tried.end(), sr), 1) << sr << " tried again";
  }
}

TEST(ProbeOptions, ParsingAndPrecedence) {
  // The program name is put in front as argv[0]. The result is nullopt to go on running, or an
  // exit status.
  auto parse = [](std::vector<const char*> args, Options& o) {
    args.insert(args.begin(), "gigvane-latency-probe");
    Captured out, err;
    return parse_options(static_cast<int>(args.size()), args.data(), o, out.f, err.f);
  };
  Options o;
  EXPECT_EQ(parse({}, o), std::nullopt);
  EXPECT_EQ(o.block, 64);
  EXPECT_EQ(o.sr, 48000);
  EXPECT_FALSE(o.list_amps);
  EXPECT_FALSE(o.shared);

  Options a;
  // "--list-amps" followed by another option gets an empty filter, and "--cab-mix" is read as a
  // number.
  EXPECT_EQ(parse({"--list-amps", "--shared", "--in", "IN 01", "--cab-mix", "0.5", "--block", "128"}, a), std::nullopt);
  ASSERT_TRUE(a.list_amps);
  EXPECT_EQ(*a.list_amps, "");
  EXPECT_TRUE(a.shared);
  EXPECT_EQ(a.in, "IN 01");
  EXPECT_EQ(a.cab_mix, 0.5);
  EXPECT_EQ(a.block, 128);

  Options b;
  // A word that is not an option after "--list-amps" becomes its filter, and a flag at the end
  // gets "".
  EXPECT_EQ(parse({"--list-amps", "6505", "--list-cabs"}, b), std::nullopt);
  EXPECT_EQ(b.list_amps, "6505");
  EXPECT_EQ(b.list_cabs, "");

  for (std::vector<const char*> bad : std::vector<std::vector<const char*>>{
           {"--bogus"}, {"--block", "sixty"}, {"--gain", "loud"}, {"--sr"}, {"stray"}}) {
    Options x;
    const auto status = parse(bad, x);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0) << bad[0];
  }
  Options h;
  // "--help" ends parsing with status 0.
  EXPECT_EQ(parse({"--help"}, h), 0);

  // --list wins over --list-amps: only the device listing is printed.
  testing::TempDir models;
  testing::touch(models.path() / "amps" / "x.nam");
  Options both;
  both.list = true;
  both.list_amps = "";
  Captured c;
  // The stop flag never changes; the listing path returns on its own.
  std::atomic<bool> never{false};
  EXPECT_EQ(run(both, never, c.f), 0);
  EXPECT_NE(c.text().find("=== Host APIs"), std::string::npos);
  // Not even a heading that contains "amps" appears.
  EXPECT_EQ(c.text().find("amps"), std::string::npos);
}

// A real passthrough on the JACK dummy driver: a click goes in, comes out
// times --gain (dry and unlimited), and the delay is measured.
class ProbeJackTest : public ::testing::Test {
 protected:
  // Same suite-wide JACK server as in the device tests, 256-frame period.
  static void SetUpTestSuite() { server_ = std::make_unique<testing::JackServer>(256); }
  static void TearDownTestSuite() {
    Pa_Terminate();
    server_.reset();
  }
  static std::unique_ptr<testing::JackServer> server_;
};
std::unique_ptr<testing::JackServer> ProbeJackTest::server_;

TEST_F(ProbeJackTest, PassthroughRoundTripOfAClick) {
  refresh_portaudio();
  Options o;
  o.in = "system";
  o.out = "system";
  o.block = 256;
  o.gain = 1.5;
  Captured c;
  // With no amp given, the passthrough has no amp stage, and the stream opens at the default 48000
  // Hz.
  Passthrough pt(o, c.f);
  const Report& r = pt.report();
  EXPECT_EQ(r.sr, 48000);
  EXPECT_FALSE(pt.has_amp());

  // The harness feeds `src` into the probe's input port and records its output port at 48000 Hz.
  testing::JackHarness h(server_->name(), 48000);
  // The click comes 0.2 s in, and recording runs a further 0.1 s (4800 frames) to catch it.
  constexpr std::size_t kClick = 9600;
  std::vector<float> src(kClick + 1, 0.0f);
  src[kClick] = 0.8f;
  h.set_source(src);
  h.start("PortAudio:in_0", "PortAudio:out_0");
  h.wait_frames(kClick + 4800);
  const auto& rec = h.recording();
  std::size_t at = 0;
  while (at < rec.size() && !(std::fabs(rec[at]) > 0.1f)) ++at;
  ASSERT_LT(at, rec.size()) << "the click never came out";
  // The click cannot come out before it went in, so the subtraction below cannot wrap.
  ASSERT_GE(at, kClick);
  const std::size_t delay = at - kClick;
  // Dry: no limiter, exactly the gain.
  EXPECT_FLOAT_EQ(rec[at], 1.2f);
  // The FIFO's two blocks are the floor; what piled up while the output
  // stream started is not kept, so JACK adds at most a period on each side.
  EXPECT_GE(delay, 2u * 256u);
  // With 256-frame periods this allows 512 to 1024 frames (10.7 to 21.3 ms), always a whole number
  // of periods.
  EXPECT_LE(delay, 2u * 256u + 2u * 256u);
  EXPECT_EQ(delay % 256, 0u);
  const double measured_ms = 1000.0 * static_cast<double>(delay) / 48000.0;
  // The measured and reported figures are printed for reading only; they are not compared.
  std::printf("measured round trip of the click: %zu frames (%.1f ms); reported %.1f ms\n", delay, measured_ms,
              r.round_trip_ms());
  // The streams close here, while the suite's server is still running.
  pt.close();
}

TEST_F(ProbeJackTest, ProbeModeOnSilence) {
  refresh_portaudio();
  Options o;
  o.probe = true;
  o.block = 256;
  // An amp spec that matches nothing prints a miss, and the probe still runs without an amp.
  o.amp = "no-such-capture";
  std::atomic<bool> never{false};
  Captured c;
  EXPECT_EQ(run(o, never, c.f), 0);
  const std::string text = c.text();
  EXPECT_NE(text.find("  ! no amps match for 'no-such-capture'"), std::string::npos) << text;
  // Default devices at 48000 Hz: 256 frames is 5.3 ms. The dummy input is silent, so the peak
  // reads 0.000.
  EXPECT_NE(text.find("  in default -> out default   48000 Hz   block 256 (5.3 ms)   exclusive=False\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  input peak     : 0.000  (silent - plug the guitar into that input & play)"),
            std::string::npos)
      << text;
}

TEST_F(ProbeJackTest, OpenFailureIsReportedInWords) {
  refresh_portaudio();
  Options o;
  // No device has id 97, so opening fails. `run` still returns 0 but prints an ERROR line and the
  // hint to use `--list`.
  o.in = "97";
  o.probe = true;
  std::atomic<bool> never{false};
  Captured c;
  EXPECT_EQ(run(o, never, c.f), 0);
  EXPECT_NE(c.text().find("\nERROR: "), std::string::npos) << c.text();
  EXPECT_NE(c.text().find("\nTry `--list`, then pass explicit --in/--out (and --sr matching the device).\n"),
            std::string::npos)
      << c.text();
}

}  // namespace
}  // namespace gv::amp::probe
