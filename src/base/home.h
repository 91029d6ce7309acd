#pragma once

#include <filesystem>
#include <expected>
#include <optional>
#include <system_error>

namespace qv {

// The user's home directory: $HOME when set and not empty, else the home of the user's entry in
// the password database when that is not empty. Safe from any thread.
std::optional<std::filesystem::path> home_dir();

// Makes sure `dir` exists. An existing directory is left as it is, mode included; a missing one is
// made with its missing parents (0755 requested) and then set to 0700.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace qv
