// The clean environment every helper program we start receives: guest scripts, the WSL tool,
// PowerShell and the coding agents' tools.
//
// All functions are safe from any thread.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/process.h"

namespace qv {

// Removed from a child's environment when we run from an AppImage: they point into the image's
// own libraries and modules and would break programs of the system.
inline constexpr std::array<std::string_view, 19> kAppImageVariables = {
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "PYTHONHOME",
    "PYTHONPATH",
    "PERLLIB",
    "GSETTINGS_SCHEMA_DIR",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",
    "GTK_IM_MODULE_FILE",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
    "GIO_MODULE_DIR",
    "GIO_EXTRA_MODULES",
    "QT_PLUGIN_PATH",
    "APPDIR",
    "APPIMAGE",
    "OWD",
    "ARGV0",
};

// The search path children get: the PATH of the user's login shell ($SHELL -lc, "/bin/sh" when
// SHELL is unset), then our own PATH, then $HOME/.local/bin, /opt/homebrew/bin and
// /usr/local/bin; empty and repeated entries dropped. Computed once per process (the first caller
// runs the login shell; callers meanwhile wait), then shared. Always has a value here.
const std::optional<std::string>& login_shell_path();

// Applies the clean environment to a command that has not started: when APPIMAGE is set in our
// environment (any value), the 19 variables above are removed from the child's; then PATH is set
// to login_shell_path(). Nothing else changes; applying it twice gives the same result.
void sanitize_child_env(Command& cmd);

// The pieces, for tests and for callers that already hold the parts.
//
// Merges the three sources in order, splitting at ":", dropping empty and repeated entries.
std::string merge_search_path(std::string_view shell_part, std::string_view inherited,
                              std::string_view home);
// Runs `shell -lc 'printf %s "$PATH"'` with our environment unchanged, stdin and stderr on the
// null device. Its output (lossy UTF-8, not trimmed) when it exits 0, else the empty text.
std::string login_shell_output(const std::string& shell);
// The whole computation without the once-only cell (reads SHELL, PATH and HOME now).
std::string compute_login_shell_path();

// Opens a link with the system's URL opener ("xdg-open", found on the clean environment's PATH)
// and waits for the opener alone, never for the program it launches: the opener's output goes to
// "opener.log" in `data_dir` (or nowhere when that cannot be made), not to a pipe of ours. The
// error names the opener, its exit status and the first lines of its output.
std::expected<void, std::string> open_url_with_system_opener(const std::string& url,
                                                             const std::filesystem::path& data_dir,
                                                             std::stop_token st = {});

// The first few non-blank lines of an opener's output, each cut to a banner's width.
std::string first_lines(std::string_view output);

}  // namespace qv
