#pragma once
// The library backup archive and the restore sequence.
//
// The archive is a ZIP archive: "bbeatdb" (the device's SQLite database),
// one song archive "<song>.zip" per song (a ZIP of its own holding
// "<song>_<track>.wav" and "<song>_<track>.json" per track), "<song>.mid"
// MIDI files and "<media>.<ext>" media files, names built from wire ids.
// Directory entries (names ending in "/") are ignored everywhere; a member
// whose name ends in ".zip" in any letter case is a song archive.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device/revod_device.h"
#include "platform/zip_archive.h"

namespace gv::agent {

// The `value` of config row "version" of a database image, trimmed; "" when
// the data is empty or anything about it cannot be read. Only a failure to
// create its temporary file escapes.
[[nodiscard]] std::string db_config_version(std::string_view data);
// The same for a database image in a file (opened read-only, never changed).
[[nodiscard]] std::string db_config_version_at(const std::filesystem::path& image);

// The restore upload's content type for a file name, by its extension.
[[nodiscard]] std::string restore_ctype(std::string_view name);

// How many files the restore of this archive sends. Never fails: a song
// archive that cannot be opened counts as one file.
[[nodiscard]] std::size_t count_uploads(const ZipReader& archive);

// The first member name, in the archive or inside one of its song archives,
// that cannot travel in a restore upload's multipart header (CR, LF or a
// double quote); nothing when every name can.
[[nodiscard]] std::optional<std::string> unsendable_member_name(const ZipReader& archive);

// Every file a restore uploads, in the order it sends them: song archives'
// inner files in their own order, other members under their own names,
// "bbeatdb" last. `zip` is the archive that holds `member` (the backup or a
// song archive read in place, see ZipReader(outer, member)), valid during the
// call. A song archive that cannot be read throws.
using UploadSink = std::function<void(const ZipReader& zip, const std::string& member)>;
void for_each_upload(const ZipReader& archive, const UploadSink& send);

// Loads the archive onto an unlocked device: "startRestore", one upload per
// file (song archives' inner files in their own order, other members under
// their own names, "bbeatdb" last), then "closeRestore", whose failure is
// only logged (the device reboots as it takes the call). Progress goes to the
// deploy status record (`up_total`, `up_done`, `detail`). Any failure before
// "closeRestore" re-locks the device and escapes unchanged. An archive with a
// name that cannot be sent is refused before anything reaches the device.
void restore(const std::filesystem::path& archive, device::REvodDevice& dev);

}  // namespace gv::agent
