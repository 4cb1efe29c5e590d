/*
 * Keeps the amp panel's presets as a JSON list in one file and finds the panel page on disk.
 * load() turns any failure into an empty list. save() checks the input, builds the text outside
 * the lock, then writes under save_mu_ so that two saves never interleave. amp_html() tries its
 * candidate paths in order and returns the first one it can read.
 */
#include "agent_main/amp/amp_presets.h"

#include <stdexcept>
#include <system_error>

#include "platform/files.h"

namespace gv::agent {
namespace fs = std::filesystem;

fs::path amp_presets_file(const fs::path& home) { return home / "gigvane" / "amp_presets.json"; }

std::string amp_presets_text(const Json& items) {
  // The error handler `replace` swaps invalid UTF-8 for the replacement character instead of
  // throwing, so a preset name with broken bytes is still saved rather than failing the whole
  // save.
  return dump_json(items, 2, true, Json::error_handler_t::replace);
}

AmpPresets::AmpPresets(fs::path file) : file_(std::move(file)) {}

Json AmpPresets::load() const {
  try {
    Json stored = parse_json(read_file(file_));
    // Valid JSON that is not a list, such as an object or a number, also falls through to the
    // empty list.
    if (stored.is_array()) return stored;
  } catch (...) {
    // Missing, unreadable or broken: the panel starts from an empty list.
  }
  return Json::array();
}

Json AmpPresets::save(const Json& items) {
  if (!items.is_array()) throw std::runtime_error("Presets must be a list — nothing was saved.");
  // The list is serialized before the lock is taken, so the lock covers only the folder creation
  // and the write.
  const std::string text = amp_presets_text(items);
  std::lock_guard lock(save_mu_);
  // Both this call and the write below can throw, and the exception goes to the caller; the list
  // still comes back unchanged on success.
  fs::create_directories(file_.parent_path());
  // A new file renamed over the old one: never half-written.
  write_file_private(file_, text);
  return items;
}

std::optional<std::string> amp_html(std::string_view env_path, const fs::path& code_dir, const fs::path& home) {
  std::vector<fs::path> candidates;
  if (!env_path.empty()) candidates.emplace_back(env_path);
  // Built only when the code folder is known, so an empty code_dir does not turn into a relative
  // path.
  if (!code_dir.empty()) candidates.push_back(code_dir / ".." / "tarn-well" / "web" / "amp.html");
  candidates.push_back(home / "tarn-well" / "web" / "amp.html");
  for (const fs::path& p : candidates) {
    std::error_code ec;
    // The error_code overload never throws: a missing path, a folder or a permission failure just
    // moves on to the next candidate.
    if (!fs::is_regular_file(p, ec)) continue;
    try {
      return read_file(p);
    } catch (...) {
      // Vanished or unreadable: try the next one.
    }
  }
  return std::nullopt;
}

}  // namespace gv::agent
