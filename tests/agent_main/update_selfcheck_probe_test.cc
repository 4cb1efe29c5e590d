// The self-check probe the host calls through the payload's C interface.

#include <gtest/gtest.h>

#include <string>

#include "agent_main/update/selfcheck.h"

namespace gv::agent {
namespace {

// The probe's return code and the message it wrote into the buffer.
struct Answer {
  int code;
  std::string message;
};

Answer ask(const char* label) {
  // Pre-filled so a probe that writes nothing would show; the expected "" on success means the
  // probe clears the buffer.
  char msg[256] = "untouched";
  const int code = gigvane_selfcheck_probe(label, msg, sizeof msg);
  return {code, msg};
}

TEST(SelfcheckProbe, HostComponentsOfThisBuildWork) {
  for (const char* label : {"sqlite", "image", "image-draw", "http-date", "http-server"}) {
    SCOPED_TRACE(label);
    const Answer a = ask(label);
    EXPECT_EQ(a.code, 0) << a.message;
    EXPECT_EQ(a.message, "");
  }
  // An unknown label answers 1.
  EXPECT_EQ(ask("no-such-component").code, 1);
  // Truncation keeps the buffer terminated.
  char tiny[4];
  EXPECT_EQ(gigvane_selfcheck_probe("no-such-component", tiny, sizeof tiny), 1);
  // A 4-byte buffer holds three characters and the terminator, so the message is cut to "unk".
  EXPECT_EQ(std::string(tiny), "unk");
}

TEST(SelfcheckProbe, AmpLabelsAreAnsweredByTheAmpEngineWhenItIsThere) {
  const char* amp[] = {"arrays", "dsp-filters", "libsndfile", "nam_rt",
                       "portaudio", "amp_spike", "amp_fx", "amp_engine"};
  for (const char* label : amp) {
    SCOPED_TRACE(label);
    // Without an amp probe installed, every amp label answers 1 with the same message.
    EXPECT_EQ(ask(label).code, 1);
    EXPECT_EQ(ask(label).message, "the amp engine is not part of this payload");
  }
  // From here on the installed function answers amp labels: a default ProbeResult gives 0 and
  // kFailing gives 2 with its message. Host labels keep their own answers.
  set_amp_probe([](std::string_view label) {
    if (label == "portaudio") return ProbeResult{ProbeOutcome::kFailing, "no audio device"};
    return ProbeResult{};
  });
  EXPECT_EQ(ask("portaudio").code, 2);
  EXPECT_EQ(ask("portaudio").message, "no audio device");
  EXPECT_EQ(ask("nam_rt").code, 0);
  EXPECT_EQ(ask("sqlite").code, 0) << "host labels never go to the amp probe";
}

}  // namespace
}  // namespace gv::agent
