#pragma once
// Streamed downloads to a file with a SHA-256 digest taken on the way, for
// the cloud downloads that verify what they fetched (payload updates, model
// packs).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/http_client.h"

namespace gv {

// Performs `req` (its on_data is replaced) and writes the body to `dest`
// (created or truncated) in writes of `chunk_bytes`, hashing each write.
// After every write `progress`, when set, gets the bytes written so far; it
// may throw to end the transfer. Returns the body's lower-case hex SHA-256.
// Throws HttpError for transfer failures and std::runtime_error "cannot write
// <path>" / "write failed"; `dest` is then left for the caller to remove.
std::string download_to_file(HttpRequest req, const std::filesystem::path& dest, size_t chunk_bytes,
                             const std::function<void(std::uint64_t bytes)>& progress = {});

}  // namespace gv
