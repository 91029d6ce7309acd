#include "host/child_env.h"

#include <cstdlib>
#include <mutex>
#include <set>

namespace qv {

namespace {

// A login shell whose profile waits for something would otherwise hold every child start.
constexpr std::chrono::seconds kLoginShellLimit{60};

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return {};
    return v;
}

}  // namespace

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

std::string login_shell_output(const std::string& shell) {
    Command cmd(shell);
    cmd.arg("-lc").arg("printf %s \"$PATH\"");
    cmd.in = Stdio::null();
    cmd.err = Stdio::null();
    auto run = run_capture(std::move(cmd), std::stop_token{}, {.limit = kLoginShellLimit});
    if (!run || !run->status.success()) return {};
    return utf8_lossy(run->out);
}

std::string compute_login_shell_path() {
    std::string inherited = env_text("PATH");
    const char* shell_raw = std::getenv("SHELL");
    std::string shell = shell_raw && is_valid_utf8(shell_raw) ? shell_raw : "/bin/sh";
    std::string home = env_text("HOME");
    return merge_search_path(login_shell_output(shell), inherited, home);
}

const std::optional<std::string>& login_shell_path() {
    static const std::optional<std::string> value = compute_login_shell_path();
    return value;
}

void sanitize_child_env(Command& cmd) {
    if (std::getenv("APPIMAGE") != nullptr) {
        for (auto name : kAppImageVariables) cmd.remove_env(name);
    }
    if (const auto& path = login_shell_path()) cmd.set_env("PATH", *path);
}

std::expected<void, std::string> open_url_with_system_opener(const std::string& url, std::stop_token st) {
    Command cmd("xdg-open");
    cmd.arg(url);
    cmd.in = Stdio::null();
    sanitize_child_env(cmd);
    auto run = run_capture(std::move(cmd), std::move(st));
    if (!run) return std::unexpected("xdg-open: " + run.error().message());
    if (!run->status.success()) {
        std::string output = utf8_lossy(run->out) + utf8_lossy(run->err);
        return std::unexpected("xdg-open failed (" + run->status.text() + "): " + output);
    }
    return {};
}

}  // namespace qv
