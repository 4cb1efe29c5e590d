#pragma once
// The payload archive as the host sees it: file names in the per-user folder,
// the manifest's version, the entry member, and extraction of the payload's
// code into a folder of its own.
//
// The host reads archives with libzip directly so that it links nothing of
// the payload's network or TLS stack.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "abi/entry_abi.h"
#include "common/version.h"

namespace gv::host {

inline constexpr std::string_view HOST_VERSION = GV_HOST_VERSION;
inline constexpr std::string_view APP_NAME = "gigvane agent";

// The common file extension of app, app_next and app_prev, the entry member
// (the agent_main component, at the archive's root) and the manifest member:
// the payload's own names.
inline constexpr std::string_view kPayloadExt = GIGVANE_PAYLOAD_EXTENSION;
inline constexpr std::string_view kEntryMember = GIGVANE_PAYLOAD_ENTRY_MEMBER;
inline constexpr std::string_view kManifestMember = GIGVANE_PAYLOAD_MANIFEST_MEMBER;

// The three payload files of one payload folder.
struct PayloadFiles {
  std::filesystem::path dir;
  std::filesystem::path active;  // app
  std::filesystem::path next;    // app_next
  std::filesystem::path prev;    // app_prev

  static PayloadFiles in(const std::filesystem::path& dir);
};

// A read-only payload archive. Throws std::runtime_error whose message names
// the file when it is missing or not a ZIP archive.
class PayloadArchive {
 public:
  explicit PayloadArchive(const std::filesystem::path& path);
  ~PayloadArchive();
  PayloadArchive(const PayloadArchive&) = delete;
  PayloadArchive& operator=(const PayloadArchive&) = delete;

  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] bool contains(std::string_view name) const;
  // The whole member; throws when it is missing or cannot be read.
  [[nodiscard]] std::string read(std::string_view name) const;
  // The manifest's `version`; empty when the manifest is missing or unreadable.
  [[nodiscard]] std::string version() const;
  // 16 hex digits that change whenever a member's name, size or CRC changes;
  // names the extraction folder so that a different payload never reuses the
  // files of another.
  [[nodiscard]] std::string content_key() const;
  // Writes every member below `dir` (created when missing). Refuses the whole
  // archive before writing anything when a member name is empty, absolute,
  // has a ".." component or a backslash, or the member is a symbolic link.
  void extract_to(const std::filesystem::path& dir) const;

 private:
  std::filesystem::path path_;
  void* zip_;  // zip_t*
};

// The payload version of an archive: the manifest's `version`, or the empty
// text when the file cannot be opened as a ZIP archive, the manifest or its
// member is missing, or its JSON cannot be read. Never throws.
[[nodiscard]] std::string payload_version(const std::filesystem::path& archive) noexcept;

}  // namespace gv::host
