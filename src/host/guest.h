// Running shell scripts inside the host layer: this machine, the Lima VM or the WSL distribution.
//
// All functions are safe from any thread; runs share nothing.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/process.h"
#include "host/errors.h"
#include "host/layer.h"
#include "host/pins.h"

namespace qv {

// The server program inside the layer, as one shell word: the guest shell expands $HOME.
inline constexpr std::string_view kServerWord = "\"$HOME/.local/bin/quarnvale\"";

// The process that runs `script` in the layer, not started, in the clean child environment.
// Standard streams are left for the caller. The pins name the Lima version (lima layer only).
Command guest_command(const Layer& layer, const Pins& pins, std::string_view script);

// Runs the script to its end with stdout and stderr captured. Success: stdout, whole, lossy UTF-8.
// Failure: Failed with `context`, the status text and the trimmed combined output cut to 4,000
// characters; or Io when it cannot be started or waited for (a passed `limit` or a stop counts
// as such, and leaves the process running).
std::expected<std::string, CommandError> run_guest_command(
    const Layer& layer, const Pins& pins, std::string_view context, std::string_view script,
    std::stop_token st, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The outcome of a finished run as run_guest_command reports it.
std::expected<std::string, CommandError> guest_result(std::string_view context,
                                                      const CapturedOutput& run);

// Text helpers shared by the host environment.
// Removes Unicode White_Space characters at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// The first `n` characters (Unicode scalar values) of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n);

}  // namespace qv
