/*
 * Prepares the environment for child processes and opens URLs through xdg-open. The first
 * login_shell_path call runs the user's login shell once and caches the PATH it prints.
 * merge_search_path combines that PATH with the inherited one and fixed fallbacks, and
 * sanitize_child_env applies the result to a Command. The opener writes its output to a log file,
 * and the first lines of that file become the error text on failure.
 */
#include "host/child_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/home.h"
#include "base/utf8.h"

namespace qv {

namespace {

// A login shell whose profile waits for something would otherwise hold every child start.
constexpr std::chrono::seconds kLoginShellLimit{60};

// Gives empty text when the variable is unset or not valid UTF-8.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return {};
    return v;
}

}  // namespace

// Entries keep first-seen order: shell entries, then inherited ones, then the fallbacks. Empty and
// repeated entries are dropped. With shell "/a:/b", inherited "/b::/c" and home "/h", the result
// is "/a:/b:/c:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin".
std::string merge_search_path(std::string_view shell_part, std::string_view inherited,
                              std::string_view home) {
    std::vector<std::string> taken;
    std::set<std::string, std::less<>> seen;
    auto take = [&](std::string_view entry) {
        if (entry.empty() || seen.contains(entry)) return;
        seen.emplace(entry);
        taken.emplace_back(entry);
    };
    auto take_all = [&](std::string_view list) {
        size_t start = 0;
        for (;;) {
            size_t end = list.find(':', start);
            take(list.substr(start,
                             end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    };
    take_all(shell_part);
    take_all(inherited);
    // With an empty home, this becomes "/.local/bin".
    take(std::string(home) + "/.local/bin");
    take("/opt/homebrew/bin");
    take("/usr/local/bin");
    std::string out;
    for (const auto& entry : taken) {
        if (!out.empty()) out += ':';
        out += entry;
    }
    return out;
}

// Any start failure, timeout or nonzero exit yields empty text, so the merge falls back to the
// inherited PATH and the fallbacks.
std::string login_shell_output(const std::string& shell) {
    Command cmd(shell);
    cmd.arg("-lc").arg("printf %s \"$PATH\"");
    // Null stdin keeps a profile from reading a terminal, and dropping stderr keeps its messages
    // out of the output.
    cmd.in = Stdio::null();
    cmd.err = Stdio::null();
    auto run = run_capture(std::move(cmd), std::stop_token{}, {.limit = kLoginShellLimit});
    if (!run || !run->status.success()) return {};
    return utf8_lossy(run->out);
}

std::string compute_login_shell_path() {
    std::string inherited = env_text("PATH");
    const char* shell_raw = std::getenv("SHELL");
    // A missing or non-UTF-8 SHELL falls back to /bin/sh.
    std::string shell = shell_raw && is_valid_utf8(shell_raw) ? shell_raw : "/bin/sh";
    std::string home = env_text("HOME");
    return merge_search_path(login_shell_output(shell), inherited, home);
}

const std::optional<std::string>& login_shell_path() {
    // The function-local static is initialised once, even with concurrent callers, so the login
    // shell runs at most once per process.
    static const std::optional<std::string> value = compute_login_shell_path();
    return value;
}

void sanitize_child_env(Command& cmd) {
    // When APPIMAGE is set, the names in kAppImageVariables are removed from the child's
    // environment.
    if (std::getenv("APPIMAGE") != nullptr) {
        for (auto name : kAppImageVariables) cmd.remove_env(name);
    }
    if (const auto& path = login_shell_path()) cmd.set_env("PATH", *path);
}

// Returns up to three non-blank lines, each trimmed and cut at 200 bytes with an ellipsis
// appended.
std::string first_lines(std::string_view output) {
    constexpr size_t kLines = 3;
    constexpr size_t kLineBytes = 200;
    std::string text = utf8_lossy(output);
    std::string out;
    size_t taken = 0, start = 0;
    while (start < text.size() && taken < kLines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
            line.remove_prefix(1);
        // Blank lines are skipped and do not count toward the three.
        if (line.empty()) continue;
        const bool too_long = line.size() > kLineBytes;
        if (too_long) {
            size_t cut = kLineBytes;
            // Never split a UTF-8 sequence: back up to the start of a character.
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            line = line.substr(0, cut);
        }
        if (!out.empty()) out += '\n';
        out.append(line);
        if (too_long) out += "…";
        ++taken;
    }
    return out;
}

namespace {

// The opener's output file, emptied for this run. Appending writes keep the file dense when a
// program launched by an earlier run still writes to it.
int open_opener_log(const std::filesystem::path& data_dir) {
    if (data_dir.empty() || !ensure_private_dir(data_dir)) return -1;
    return ::open((data_dir / "opener.log").c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Reads from offset 0 with pread, so the file's append position does not matter. A read error
// gives empty text.
std::string read_head(int fd, size_t limit) {
    std::string out(limit, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

std::expected<void, std::string> open_url_with_system_opener(const std::string& url,
                                                             const std::filesystem::path& data_dir,
                                                             std::stop_token st) {
    Command cmd("xdg-open");
    cmd.arg(url);
    cmd.in = Stdio::null();
    sanitize_child_env(cmd);
    // The program the opener launches (a browser, an editor) inherits the opener's output and may
    // run for hours: a pipe of ours would keep the answer waiting until it ends.
    const int log = open_opener_log(data_dir);
    // Closes the log on every return path once spawning has taken place.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{log};
    cmd.out = log >= 0 ? Stdio::from_fd(log) : Stdio::null();
    // Both streams share one destination, so error messages land in the same log that is read back
    // below.
    cmd.err = cmd.out;
    auto child = spawn_process(cmd);
    if (!child) return std::unexpected("xdg-open: " + child.error().message());
    auto status = child->wait(std::move(st));
    if (!status) return std::unexpected("xdg-open: " + status.error().message());
    if (!status->success()) {
        // Only the first 16 KiB of the log is read for the message.
        std::string output = log >= 0 ? first_lines(read_head(log, 16 * 1024)) : std::string();
        return std::unexpected("xdg-open failed (" + status->text() + ")" +
                               (output.empty() ? "" : ": " + output));
    }
    return {};
}

}  // namespace qv
