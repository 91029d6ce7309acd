// Replacing a file that another program may be writing at the same time, with a text derived
// from what the file holds at the moment it is replaced.
//
// - The new text goes to a temporary file of this writer's own beside the target (created
//   exclusively), which then takes the target's place; the target never holds a half-written file.
// - Just before and just after the swap the target is checked to be the same file with the same
//   text that was read; when another writer changed it in between (in place, or by putting a
//   file of its own there), its file is put back and the text is read again, a bounded number of
//   times.
// - The old file stays reachable as the backup ("json.bak" beside it), so bytes that another
//   writer still puts into it after the swap are not lost; an empty old text never takes the
//   place of a backup that holds something.
// - Only regular files are read or replaced; nothing is opened in a way that can block.
//
// Safe from any thread; blocks on file work.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/runner.h"

namespace qv {

// What a rewrite makes of the file's text (none when there is no file): the new text, nothing to
// write at all (nullopt), or a refusal. Called again whenever the file changed under the rewrite.
using DeriveText = std::function<std::expected<std::optional<std::string>, AgentError>(
    const std::optional<std::string>& old_text)>;

// Errors name `path`: Message for a refusal (symbolic link, not a regular file, a file that kept
// changing), Io with the step word ("reading", "making the directory of", "backing up",
// "writing", "keeping the mode of", "replacing") otherwise.
std::expected<void, AgentError> rewrite_file(const std::filesystem::path& path,
                                             const DeriveText& derive);

// The file name's extension replaced by `ext` ("json.bak", "json.quarnvale-tmp").
std::filesystem::path with_extension_replaced(const std::filesystem::path& path,
                                              std::string_view ext);

}  // namespace qv
