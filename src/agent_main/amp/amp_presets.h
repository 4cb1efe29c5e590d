#pragma once
// The amp panel's presets file and the panel page the agent serves at "/amp".
//
// Threads: load() and save() run on request threads. Saves never interleave
// (one at a time), and each replaces the file whole, so a reader or a crash
// never finds it half-written.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace gv::agent {

// "amp_presets.json" in the folder "gigvane" of the home folder.
[[nodiscard]] std::filesystem::path amp_presets_file(const std::filesystem::path& home);

// The file's text for a list of presets: two spaces of indent per level,
// ASCII only, no line feed at the end.
[[nodiscard]] std::string amp_presets_text(const Json& items);

class AmpPresets {
 public:
  explicit AmpPresets(std::filesystem::path file);
  AmpPresets(const AmpPresets&) = delete;
  AmpPresets& operator=(const AmpPresets&) = delete;

  // The stored list; an empty list when the file is missing, unreadable, not
  // JSON or holds something other than a list.
  [[nodiscard]] Json load() const;

  // Replaces the stored list with `items` (creating the folder when missing)
  // and returns it. Throws with a message for the user when `items` is not a
  // list (the file is then left as it was) or the file cannot be written.
  Json save(const Json& items);

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::mutex save_mu_;
};

AmpPresets& process_amp_presets();

// The amp panel page's text: the first existing regular file of
// `env_path` (GIGVANE_AMP_HTML, when not empty), `code_dir`/../tarn-well/web/amp.html
// and `home`/tarn-well/web/amp.html; nothing when none is.
[[nodiscard]] std::optional<std::string> amp_html(std::string_view env_path, const std::filesystem::path& code_dir,
                                                  const std::filesystem::path& home);

}  // namespace gv::agent
