// Small text helpers of the agent connections: lossy UTF-8, Unicode white space, error texts.
// All functions are pure and safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.h"

namespace qv::agents {

// A path as text for messages and launch descriptions, invalid UTF-8 replaced.
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The system's text for an error number, the way users of other tools know it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);
// The same for an error code; errors that are not the system's read as their own message.
std::string error_text(const std::error_code& ec);

}  // namespace qv::agents
