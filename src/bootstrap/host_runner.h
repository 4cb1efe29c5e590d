#pragma once
// Loading the payload's code and handing control to it.
//
// The payload's members are extracted into a folder of their own below
// "<payload folder>/run", named after the payload's version and content key,
// and the entry member is loaded from there with RTLD_NOW | RTLD_LOCAL. The
// payload's C entry points are those of abi/entry_abi.h.
//
// A loaded payload is never unloaded: a payload that failed may have left
// threads behind. A second load in the same process (the retry after a
// rollback) therefore always uses a fresh folder, so the restored payload's
// code is mapped anew instead of reusing the instance already in memory.

#include <filesystem>
#include <set>
#include <string>

namespace gv::host {

struct LoadedPayload {
  std::filesystem::path dir;  // the extraction folder
  void* handle = nullptr;     // from dlopen; never closed

  // The exported symbol, or nullptr.
  [[nodiscard]] void* symbol(const char* name) const;
};

class PayloadLoader {
 public:
  explicit PayloadLoader(std::filesystem::path run_root);
  PayloadLoader(const PayloadLoader&) = delete;
  PayloadLoader& operator=(const PayloadLoader&) = delete;

  // Extracts the archive (or reuses a complete earlier extraction of the same
  // content) and loads its entry member. Throws std::runtime_error.
  LoadedPayload load(const std::filesystem::path& archive);

  // Removes extraction folders other than those of `keep` (payload archives;
  // unreadable ones are skipped) and unfinished extractions of processes that
  // no longer run. Failures are ignored.
  void prune(const std::set<std::filesystem::path>& keep) const noexcept;

  // The folder name an archive extracts to ("<version>-<content key>").
  [[nodiscard]] static std::string folder_name(const std::filesystem::path& archive);

 private:
  std::filesystem::path root_;
  std::set<std::filesystem::path> loaded_;  // folders already mapped in this process
  int fresh_ = 0;
};

// Loads the active payload and runs its main. Returns normally when main ends
// normally; throws std::runtime_error on any failure to load or start.
void run_payload(PayloadLoader& loader, const std::filesystem::path& active, int argc, char** argv);

// The self-check: loads the payload, performs its loading stage, checks the
// host and amp components and says the outcome lines. Returns the exit
// status: 0 OK, 1 a component is not bundled. Throws when the payload cannot
// be loaded (the host then ends with an error status).
int selfcheck(PayloadLoader& loader, const std::filesystem::path& active);

}  // namespace gv::host
