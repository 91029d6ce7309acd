// Verified downloads: the only way the application fetches a file from the network.
//
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "base/http.h"
#include "host/errors.h"
#include "host/pins.h"
#include "host/progress.h"

namespace qv {

// `dest` with the extension of its last component replaced by "partial" (appended when the name
// has no extension, or only a leading dot).
std::filesystem::path partial_path(const std::filesystem::path& dest);

// Was an 8 MiB boundary crossed going from `done` to `next` bytes?
inline bool crosses_progress_step(uint64_t done, uint64_t next) {
    return (done ^ next) >= (uint64_t(1) << 23);
}

// Fetches `pin` (following up to 10 redirects, http and https only) into the partial file beside
// `dest`, hashing it as it arrives, and gives it the name `dest` only when its SHA-256 matches.
// Progress ("download", `detail`) each time the byte count crosses an 8 MiB boundary. The download
// has an HTTP client of its own, which lives only as long as it does.
std::expected<void, DownloadError> download_pinned(const Pinned& pin,
                                                   const std::filesystem::path& dest,
                                                   const std::string& detail,
                                                   const ProgressSink& progress,
                                                   std::stop_token st);

// Does `contents` have the pinned digest? (ASCII case ignored)
std::expected<void, DownloadError> file_sha256(const Pinned& pin, std::string_view contents);
// Is the file at `path` there with the pinned digest? Its contents are let go before this returns,
// so a large one is not held while another copy downloads.
bool have_pinned_file(const Pinned& pin, const std::filesystem::path& path);

// Creates or empties a file and writes `text` into it; the system's error, if any.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qv
