// The amp engine library as the payload sees it: loaded by path, asked
// through its C interface about each amp component of the self-check.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "abi/amp_engine_abi.h"

namespace gv::amp {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int code;
  std::string message;
};

class AmpEngineLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(GV_AMP_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }

  static Answer ask(const char* label) {
    auto probe = reinterpret_cast<gigvane_amp_probe_fn>(dlsym(handle_, GIGVANE_AMP_PROBE_SYMBOL));
    if (probe == nullptr) return {-1, "no probe exported"};
    char msg[512] = "untouched";
    const int code = probe(label, msg, sizeof msg);
    return {code, msg};
  }

  // Points TMPDIR at `dir` for the test's duration.
  class TempDirVariable {
   public:
    explicit TempDirVariable(const std::string& dir) {
      if (const char* old = getenv("TMPDIR")) old_ = old;
      setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TempDirVariable() {
      if (old_) {
        setenv("TMPDIR", old_->c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
    }

   private:
    std::optional<std::string> old_;
  };

  static inline void* handle_ = nullptr;
};

TEST_F(AmpEngineLibrary, ExportsOnlyItsCInterfaceAtThisRevision) {
  auto abi = reinterpret_cast<gigvane_amp_abi_version_fn>(dlsym(handle_, GIGVANE_AMP_ABI_VERSION_SYMBOL));
  ASSERT_NE(abi, nullptr);
  EXPECT_EQ(abi(), GIGVANE_AMP_ABI_VERSION);
  EXPECT_NE(dlsym(handle_, GIGVANE_AMP_PROBE_SYMBOL), nullptr);
  for (const char* sym : {GIGVANE_AMP_OPEN_SYMBOL, GIGVANE_AMP_CALL_SYMBOL, GIGVANE_AMP_UPLOAD_SYMBOL,
                          GIGVANE_AMP_FREE_SYMBOL, GIGVANE_AMP_SET_MODELS_DIR_SYMBOL}) {
    EXPECT_NE(dlsym(handle_, sym), nullptr) << sym;
  }
  // The components linked in stay hidden (they would clash with the
  // payload's own copies of the shared code otherwise).
  const char* const hidden_symbols[] = {
      "_ZN2gv3amp15probe_componentESt17basic_string_viewIcSt11char_traitsIcEE",  // gv::amp::probe_component
      "_ZN2gv3amp10soft_limitESt4spanIfLm18446744073709551615EE",                 // gv::amp::soft_limit
      "_ZN2gv3nam8NamModel7processEPKfPfi",                                        // gv::nam::NamModel::process
      "_ZN2gv3logESt17basic_string_viewIcSt11char_traitsIcEE",                     // gv::log: no logger copy
  };
  for (const char* hidden : hidden_symbols) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(dlsym(handle_, hidden), nullptr);
  }
}

TEST_F(AmpEngineLibrary, EachComponentAnswersWhatItIsHere) {
  // A folder of our own for the probes' scratch files: they must all go.
  std::string scratch = (fs::temp_directory_path() / "gv-amp-lib-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(scratch.data()), nullptr);
  const TempDirVariable tmpdir(scratch);

  struct Case {
    const char* label;
    int code;             // -1: present, usable or not (0 or 2)
    const char* message;  // expected message for a fixed outcome
  };
  const Case cases[] = {
      {"arrays", 0, ""},
      {"dsp-filters", 0, ""},
      {"libsndfile", 0, ""},
      {"nam_rt", 0, ""},
      {"portaudio", -1, nullptr},
      {"amp_spike", 0, ""},
      {"amp_fx", 0, ""},
      {"amp_engine", 0, ""},
      {"no-such-component", 1, "unknown component"},
      {"", 1, "unknown component"},
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::vector<Answer> answers;
  for (const Case& c : cases) answers.push_back(ask(c.label));
  // What the libraries print while probed is dropped, and both streams
  // work again afterwards.
  std::printf("after\n");
  std::fprintf(stderr, "after\n");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "after\n");
  EXPECT_EQ(err, "after\n");

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Answer& a = answers[i];
    SCOPED_TRACE(c.label);
    if (c.code >= 0) {
      EXPECT_EQ(a.code, c.code) << a.message;
      EXPECT_EQ(a.message, c.message);
    } else {
      // PortAudio is part of the library; whether this machine has audio
      // devices decides between usable and "not usable here".
      EXPECT_TRUE(a.code == 0 || a.code == 2) << a.code;
      EXPECT_EQ(a.code == 2, !a.message.empty()) << a.message;
    }
  }
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(scratch, ec)) << "scratch files left behind in " << scratch;
  fs::remove_all(scratch, ec);
}

TEST_F(AmpEngineLibrary, AProbeThatCannotRunHereReportsWhy) {
  // No temporary folder: the probes that need scratch files fail here, with
  // the reason, instead of passing or claiming the component is missing.
  const TempDirVariable tmpdir("/nonexistent/gv-amp-lib-test");
  for (const char* label : {"nam_rt", "amp_spike"}) {
    SCOPED_TRACE(label);
    const Answer a = ask(label);
    EXPECT_EQ(a.code, 2);
    EXPECT_NE(a.message.find("No such file or directory"), std::string::npos) << a.message;
  }
  // Components that need no files are unaffected.
  EXPECT_EQ(ask("amp_fx").code, 0);
}

// Operations by name: JSON in, JSON out, failures as the user's message,
// log lines to the sink the payload gave.
TEST_F(AmpEngineLibrary, CallsOperationsByNameAndLogsThroughThePayload) {
  const auto open = reinterpret_cast<gigvane_amp_open_fn>(dlsym(handle_, GIGVANE_AMP_OPEN_SYMBOL));
  const auto call = reinterpret_cast<gigvane_amp_call_fn>(dlsym(handle_, GIGVANE_AMP_CALL_SYMBOL));
  const auto upload = reinterpret_cast<gigvane_amp_upload_fn>(dlsym(handle_, GIGVANE_AMP_UPLOAD_SYMBOL));
  const auto release = reinterpret_cast<gigvane_amp_free_fn>(dlsym(handle_, GIGVANE_AMP_FREE_SYMBOL));
  ASSERT_TRUE(open && call && upload && release);
  static std::vector<std::string> lines;
  char msg[256] = "x";
  ASSERT_EQ(open([](const char* line, void*) { lines.emplace_back(line); }, nullptr, msg, sizeof msg), 0) << msg;
  EXPECT_EQ(std::string(msg), "");
  const auto run = [&](const char* op, const char* in) {
    char* out = nullptr;
    const int rc = call(op, in, &out);
    std::string text = out ? out : "";
    release(out);
    return std::make_pair(rc, text);
  };
  auto [rc, text] = run("chain_state", nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(text.rfind("[{\"type\": \"gate\", \"label\": \"Noise Gate\", \"on\": false", 0), 0u) << text;
  std::tie(rc, text) = run("set", R"({"gain": "x"})");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(text, "The gain must be a number.");
  std::tie(rc, text) = run("start", R"({"in": "no such device", "out": "no such device"})");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(text, "Couldn't find that input/output on your interface \u2014 is it connected?");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "amp engine start failed: " + text);
  std::tie(rc, text) = run("no_such_operation", "{}");
  EXPECT_EQ(rc, 1);
  std::tie(rc, text) = run("state", "{not json");
  EXPECT_EQ(rc, 1);
  // A PCM body cut in the middle of a sample is refused; the track stays empty.
  char* out = nullptr;
  const char pcm[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(upload("load_track", R"({"sr": 48000, "ch": 1, "fmt": "f32"})", pcm, sizeof pcm, &out), 1);
  EXPECT_NE(std::string(out), "");
  release(out);
  std::tie(rc, text) = run("track_state", nullptr);
  EXPECT_EQ(text.rfind("{\"loaded\": false", 0), 0u) << text;
}

TEST_F(AmpEngineLibrary, MessagesAreTruncatedAndTerminated) {
  auto probe = reinterpret_cast<gigvane_amp_probe_fn>(dlsym(handle_, GIGVANE_AMP_PROBE_SYMBOL));
  ASSERT_NE(probe, nullptr);
  char tiny[5] = "xxxx";
  EXPECT_EQ(probe("no-such-component", tiny, sizeof tiny), GIGVANE_AMP_PROBE_MISSING);
  EXPECT_EQ(std::string(tiny), "unkn");
  EXPECT_EQ(probe("no-such-component", nullptr, 0), GIGVANE_AMP_PROBE_MISSING);
  EXPECT_EQ(probe(nullptr, nullptr, 0), GIGVANE_AMP_PROBE_MISSING);
  char msg[8] = "xxxxxxx";
  EXPECT_EQ(probe("arrays", msg, sizeof msg), GIGVANE_AMP_PROBE_USABLE);
  EXPECT_EQ(std::string(msg), "");
}

}  // namespace
}  // namespace gv::amp
