/*
 * Checks how amp and cabinet files are found: the sorted catalogue of a models folder, `resolve`
 * turning a loose spec into one file, and which models folder is used. `resolve_in` captures both
 * the chosen path and the text `resolve` prints. The fixture lays out a tree of empty files that
 * mixes real model files with hidden, backup, upper-case and non-model entries, so each filter
 * rule is exercised. The last tests cover the fallback from an empty folder setting and a folder
 * set at run time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "amp/amp_spike.h"
#include "amp/amp_test_util.h"
#include "common/settings.h"

namespace gv::amp {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::touch;

// Runs resolve and returns (answer relative to root or "-", printed text).
std::pair<std::string, std::string> resolve_in(const fs::path& root, const std::string& spec,
                                               const std::string& subdir, const std::set<std::string>& exts) {
  // `resolve` writes its notes to this file, which is read back after the rewind.
  std::FILE* f = std::tmpfile();
  auto r = resolve(spec, subdir, exts, root, f);
  std::string text;
  std::rewind(f);
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
  std::fclose(f);
  std::string ans = "-";
  // The answer is made relative to the root with forward slashes, so cases compare the same on
  // every platform; "-" means nothing was found.
  if (r) ans = r->lexically_relative(root).generic_string();
  return {ans, text};
}

class AmpModels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree mixes real model files with a hidden file, a hidden folder, a ".bak" file and a
    // ".txt" file, plus upper-case extensions under both amps and cabs.
    for (const char* p : {"amps/Fender/Twin Clean.nam", "amps/Peavey 6505 Crunch.nam", "amps/Peavey/6505 Lead.NAM",
                          "amps/old.nam.bak", "amps/.hidden.nam", "amps/.trash/6505 Gone.nam",
                          "amps/Zed/readme.txt", "cabs/V30 4x12.wav", "cabs/Greenback/G12M.WAV"})
      touch(dir.path() / p);
  }
  TempDir dir;
};

TEST_F(AmpModels, CatalogueListsModelFilesSorted) {
  // Only matching extensions are kept, regardless of case. Hidden entries and ".nam.bak" are left
  // out. Paths stay relative to the subfolder, and lists are sorted by that path.
  const std::string want =
      R"({"amps": ["Fender/Twin Clean.nam", "Peavey 6505 Crunch.nam", "Peavey/6505 Lead.NAM"], )"
      R"("cabs": ["Greenback/G12M.WAV", "V30 4x12.wav"]})";
  EXPECT_EQ(json_text(catalog(dir.path())), want);
  // A root that does not exist gives empty lists instead of an error.
  EXPECT_EQ(json_text(catalog(dir.path() / "missing")), R"({"amps": [], "cabs": []})");
}

TEST_F(AmpModels, Resolution) {
  const std::string exists = (dir.path() / "amps/Zed/readme.txt").string();
  struct Case {
    std::string spec;
    std::string subdir;
    std::string ext;
    std::string want;
    std::string printed;
  };
  // "6505" matches two amps because the one under ".trash" is hidden. "Peavey 6505 Crunch.nam"
  // sorts before "Peavey/6505 Lead.NAM" because a space sorts before '/', so it is chosen and the
  // note gives only its file name. Backslashes and case are ignored in path specs. "bak" fails
  // because ".nam.bak" is not a ".nam" file. An existing path is returned as is, even with the
  // wrong extension.
  const Case cases[] = {
      {"", "amps", ".nam", "-", ""},
      {"6505", "amps", ".nam", "amps/Peavey 6505 Crunch.nam",
       "  (2 amps match '6505'; using Peavey 6505 Crunch.nam — narrow it to pick another)\n"},
      {"PEAVEY\\6505 LEAD.NAM", "amps", ".nam", "amps/Peavey/6505 Lead.NAM", ""},
      {"peavey/6505", "amps", ".nam", "amps/Peavey/6505 Lead.NAM", ""},
      {"twin", "amps", ".nam", "amps/Fender/Twin Clean.nam", ""},
      {".nam", "amps", ".nam", "amps/Fender/Twin Clean.nam",
       "  (3 amps match '.nam'; using Twin Clean.nam — narrow it to pick another)\n"},
      {"bak", "amps", ".nam", "-", "  ! no amps match for 'bak' — try `--list-amps`\n"},
      {"gone", "amps", ".nam", "-", "  ! no amps match for 'gone' — try `--list-amps`\n"},
      {"g12m", "cabs", ".wav", "cabs/Greenback/G12M.WAV", ""},
      {exists, "amps", ".nam", "amps/Zed/readme.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The extension set holds the single extension of the case.
    auto [ans, text] = resolve_in(dir.path(), c.spec, c.subdir, {c.ext});
    EXPECT_EQ(ans, c.want);
    EXPECT_EQ(text, c.printed);
  }
}

TEST(AmpModelsDir, MissingFolderAndVariable) {
  TempDir dir;
  // A models folder that does not exist behaves like a folder with no matches and prints the usual
  // miss line.
  auto [ans, text] = resolve_in(dir.path() / "nowhere", "twin", "amps", {".nam"});
  EXPECT_EQ(ans, "-");
  EXPECT_EQ(text, "  ! no amps match for 'twin' — try `--list-amps`\n");
  // A non-empty value is used as given. An empty one falls back to a folder named "models" inside
  // one named "native".
  EXPECT_EQ(models_dir_from("/opt/models"), fs::path("/opt/models"));
  EXPECT_EQ(models_dir_from("").filename(), "models");
  EXPECT_EQ(models_dir_from("").parent_path().filename(), "native");
}

// The folder the agent sets wins over the settings' until it is cleared.
TEST(AmpModelsDir, SetFolderWinsOverTheSettingsUntilCleared) {
  // The folder set at run time is shared state, so the test clears it again at the end to leave
  // the settings' folder in force for other tests.
  const fs::path configured = models_dir_from(settings().models_dir);
  EXPECT_EQ(models_dir(), configured);
  set_models_dir("/opt/pack");
  EXPECT_EQ(models_dir(), fs::path("/opt/pack"));
  set_models_dir({});
  EXPECT_EQ(models_dir(), configured);
}

}  // namespace
}  // namespace gv::amp
