// Loading the optional amp engine library and the self-check answers that
// follow from it.

#include "agent_main/amp/amp_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_main/update/selfcheck.h"

namespace gv::agent {
namespace {

namespace fs = std::filesystem;

const char* const kAmpLabels[] = {"arrays",    "dsp-filters", "libsndfile", "nam_rt",
                                  "portaudio", "amp_spike",   "amp_fx",     "amp_engine"};

class AmpLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gv-amp-loader-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    set_amp_probe({});  // back to "no amp engine" for the other tests
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(AmpLoader, LooksBesideTheCodeThatHoldsTheAgent) {
  // Linked statically here, so the agent's code lives in this test program.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(payload_code_dir(), exe.parent_path());
  EXPECT_EQ(amp_engine_library_path(), exe.parent_path() / "amp_engine.so");
}

TEST_F(AmpLoader, AnUnusableLibraryLeavesEveryAmpLabelMissingWithTheReason) {
  const fs::path not_elf = dir_ / "amp_engine.so";
  std::ofstream(not_elf) << std::string(256, 'x');
  // A real shared library that is no amp engine: the one this program takes cos() from.
  Dl_info libm{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cos)), &libm), 0);

  struct Case {
    const char* name;
    fs::path file;
    std::string reason;  // part of the failure's message
  };
  const Case cases[] = {
      {"absent", dir_ / "absent" / "amp_engine.so", "cannot open shared object file"},
      {"not a shared library", not_elf, "invalid ELF header"},
      {"not an amp engine", libm.dli_fname, "is not an amp engine library"},
      {"no folder known", fs::path(), "cannot find the folder of the payload's code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> failure = load_amp_engine(c.file);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(c.reason), std::string::npos) << *failure;
    for (const char* label : kAmpLabels) {
      SCOPED_TRACE(label);
      const ProbeResult r = probe_component(label);
      EXPECT_EQ(r.outcome, ProbeOutcome::kMissing);
      EXPECT_EQ(r.message, *failure);
    }
    EXPECT_EQ(probe_component("sqlite").outcome, ProbeOutcome::kUsable) << "host labels stay the payload's own";
  }
}

TEST_F(AmpLoader, TheBuiltLibraryAnswersTheAmpLabels) {
  ASSERT_EQ(load_amp_engine(GV_AMP_ENGINE_LIBRARY), std::nullopt);
  for (const char* label : kAmpLabels) {
    SCOPED_TRACE(label);
    const ProbeResult r = probe_component(label);
    if (std::string_view(label) == "portaudio") {
      // Usable or not depends on this machine's audio devices; it is there.
      EXPECT_NE(r.outcome, ProbeOutcome::kMissing) << r.message;
    } else {
      EXPECT_EQ(r.outcome, ProbeOutcome::kUsable) << r.message;
    }
  }
}

}  // namespace
}  // namespace gv::agent
