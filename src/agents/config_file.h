// The one operation that changes an agent's JSON configuration file: set or remove the
// "quarnvale" member of the object under a top-level key, written back through rewrite_file
// (symbolic links and other files that are not regular refused, old text kept as ".json.bak",
// new text through a temporary file of its own and a swap, permission bits kept, a file that
// another program changes meanwhile read again).
//
// Safe from any thread; blocks on file work.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agents/file_rewrite.h"
#include "agents/runner.h"
#include "base/json.h"

namespace qv {

// With an entry: stores it as the "quarnvale" member (in place when it exists, else last).
// Without: removes that member, the object's last member taking its place. Without an entry and
// without a file, nothing is written at all.
std::expected<void, AgentError> write_server_entry(const std::filesystem::path& path,
                                                   std::string_view key,
                                                   const std::optional<Json>& entry);

// Pretty JSON, two-space indentation, with a final line feed.
std::string render_config(const Json& doc);

}  // namespace qv
