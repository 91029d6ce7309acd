// Whole-file reading. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// The whole file's bytes, or the error number of the open or read that failed. `extra_flags` is
// added to O_RDONLY | O_CLOEXEC (O_NOFOLLOW, for instance).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                int extra_flags = 0);

}  // namespace qv
