/*
 * Finds model files under a models folder. Amp captures and cab IRs sit in subfolders that are
 * walked recursively, listed in sorted order and matched against user text. The folder is the one
 * given to set_models_dir() when that is non-empty, else the settings' folder, else
 * GV_AMP_DEV_MODELS_DIR. resolve() tries the text as an existing file, then as an exact relative
 * path, then as a substring, and reports misses and ambiguity on the given stream.
 */
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "amp/amp_dev_models.h"
#include "amp/amp_spike.h"
#include "common/settings.h"
#include "common/text.h"

namespace gv::amp {

namespace fs = std::filesystem;

namespace {

std::string normalise(std::string s) {
  // Backslashes become slashes, so a spec typed with either separator compares equal to the
  // relative path on any platform.
  std::replace(s.begin(), s.end(), '\\', '/');
  return lower(s);
}

// The last component's text from its last dot on, or "".
std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

void walk(const fs::path& dir, const std::set<std::string>& exts, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // An unreadable folder ends its listing silently. A failed is_directory check treats the entry
  // as a file.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code ec2;
    if (it->is_directory(ec2)) {
      walk(p, exts, out);
    } else if (exts.count(lower(extension_of(name))) != 0) {
      out.push_back(p);
    }
  }
}

std::string relative_text(const fs::path& entry, const fs::path& base) {
  return entry.lexically_relative(base).make_preferred().string();
}

}  // namespace

fs::path models_dir_from(std::string_view configured) {
  if (!configured.empty()) return fs::path(configured);
  return fs::path(GV_AMP_DEV_MODELS_DIR);
}

namespace {

// The folder set_models_dir() set; never destroyed, so that readers on
// threads that outlive static destruction still find it.
struct SetFolder {
  std::mutex mu;
  fs::path dir;  // guarded by mu
};
SetFolder& set_folder() {
  static auto* folder = new SetFolder;
  return *folder;
}

}  // namespace

void set_models_dir(const fs::path& dir) {
  SetFolder& f = set_folder();
  std::lock_guard lock(f.mu);
  f.dir = dir;
}

fs::path models_dir() {
  {
    SetFolder& f = set_folder();
    std::lock_guard lock(f.mu);
    // The lock is released before settings() is read. An empty set folder means none was set.
    if (!f.dir.empty()) return f.dir;
  }
  return models_dir_from(settings().models_dir);
}

std::vector<fs::path> catalog_files(const fs::path& root, const std::string& subdir,
                                    const std::set<std::string>& exts) {
  std::vector<fs::path> out;
  const fs::path base = root / subdir;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return out;
  walk(base, exts, out);
  // Sorting by full path makes the listing order, and the first of several hits, the same on every
  // run.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return out;
}

std::optional<fs::path> resolve(const std::string& spec, const std::string& subdir, const std::set<std::string>& exts,
                                const fs::path& root, std::FILE* out) {
  if (spec.empty()) return std::nullopt;
  std::error_code ec;
  // An existing file is taken as it is, with no check of its extension or folder.
  if (fs::is_regular_file(fs::path(spec), ec)) return fs::path(spec);
  const fs::path base = root / subdir;
  const auto entries = catalog_files(root, subdir, exts);
  const std::string want = normalise(spec);
  std::vector<fs::path> hits;
  for (const fs::path& e : entries) {
    const std::string rel = normalise(relative_text(e, base));
    // An exact relative match, case and separators aside, wins at once even over earlier partial
    // hits. For spec "v30.wav", "mesa/v30.wav" sorts first and becomes a hit, but "v30.wav" is
    // returned.
    if (rel == want) return e;
    if (rel.find(want) != std::string::npos) hits.push_back(e);
  }
  if (hits.empty()) {
    std::fprintf(out, "  ! no %s match for '%s' \u2014 try `--list-%s`\n", subdir.c_str(), spec.c_str(),
                 subdir.c_str());
    std::fflush(out);
    return std::nullopt;
  }
  if (hits.size() > 1) {
    std::fprintf(out, "  (%zu %s match '%s'; using %s \u2014 narrow it to pick another)\n", hits.size(),
                 subdir.c_str(), spec.c_str(), hits.front().filename().string().c_str());
    std::fflush(out);
  }
  return hits.front();
}

std::optional<fs::path> resolve(const std::string& spec, const std::string& subdir,
                                const std::set<std::string>& exts) {
  return resolve(spec, subdir, exts, models_dir());
}

Json catalog(const fs::path& root) {
  Json out = Json::object();
  for (const auto& [key, ext] : {std::pair<const char*, const char*>{"amps", ".nam"}, {"cabs", ".wav"}}) {
    Json list = Json::array();
    // Entries are relative to their subfolder and use native separators, so they can be passed
    // back to resolve() as specs.
    for (const fs::path& e : catalog_files(root, key, {ext})) list.push_back(relative_text(e, root / key));
    out[key] = std::move(list);
  }
  return out;
}

Json catalog() { return catalog(models_dir()); }

}  // namespace gv::amp
