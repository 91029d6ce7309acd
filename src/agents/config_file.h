// The one operation that changes an agent's JSON configuration file: set or remove the
// "quarnvale" member of the object under a top-level key, written back safely (symbolic links
// refused, old text kept as ".json.bak", new text through a flushed temporary file and a rename,
// permission bits kept). Rewrites of one path within this process are serialised.
//
// Safe from any thread; blocks on file work.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agents/runner.h"
#include "base/json.h"

namespace qv {

// With an entry: stores it as the "quarnvale" member (in place when it exists, else last).
// Without: removes that member, the object's last member taking its place. Without an entry and
// without a file, nothing is written at all.
std::expected<void, AgentError> write_server_entry(const std::filesystem::path& path,
                                                   std::string_view key,
                                                   const std::optional<Json>& entry);

// The file name's extension replaced by `ext` ("json.bak", "json.quarnvale-tmp").
std::filesystem::path with_extension_replaced(const std::filesystem::path& path,
                                              std::string_view ext);

// Pretty JSON, two-space indentation, with a final line feed.
std::string render_config(const Json& doc);

}  // namespace qv
