/*
 * Makes sure WSL is on and that the application's own distribution exists, running wsl.exe through
 * one shared command builder. wsl_ensure_distribution checks the status first and, when that
 * fails, asks for an elevated WSL install through PowerShell. It then lists the distributions and
 * returns early when ours is present. Otherwise it fetches the pinned image for the build
 * processor unless a usable copy is already there. Then it imports the image, runs the setup
 * script as root and terminates the distribution, so its next start boots with the written
 * /etc/wsl.conf.
 */
#include "host/wsl.h"

#include <cstdlib>

#include "base/utf8.h"
#include "host/child_env.h"
#include "host/download.h"
#include "host/guest.h"

namespace qv::wsl {

namespace fs = std::filesystem;

namespace {

// Removes every NUL byte; it is applied to wsl.exe output after lossy UTF-8 decoding.
std::string without_nul(std::string text) {
    std::erase(text, '\0');
    return text;
}

// Where the image and the distribution live.
fs::path image_path(const fs::path& dir) { return dir / "ubuntu.wsl"; }
fs::path distribution_dir(const fs::path& dir) { return dir / "wsl"; }

constexpr const char* kTurningOn =
    "Turning on Windows Subsystem for Linux. Windows asks an administrator to approve this once.";
constexpr const char* kStillOff =
    "Windows Subsystem for Linux is not on yet. If Windows asked to restart, restart and open "
    "Quarnvale again.";

// Every WSL message uses step "wsl" and carries no byte counts.
Progress wsl_progress(std::string detail) { return Progress{"wsl", std::move(detail), {}, {}}; }

}  // namespace

// An empty SystemRoot is kept as it is, which gives the relative path System32/wsl.exe.
fs::path wsl_exe_path() {
    const char* root = std::getenv("SystemRoot");
    return fs::path(root ? root : "C:\\Windows") / "System32" / "wsl.exe";
}

Command wsl_command() {
    Command cmd(wsl_exe_path().string());
    cmd.set_env("WSL_UTF8", "1");
    sanitize_child_env(cmd);
    return cmd;
}

// On success only stdout is returned; on failure the error text is stdout followed by stderr, both
// cleaned the same way.
std::expected<std::string, CommandError> wsl_result(std::string_view context,
                                                    const CapturedOutput& run) {
    std::string out = without_nul(utf8_lossy(run.out));
    if (run.status.success()) return out;
    return std::unexpected(
        CommandError::failed(context, run.status.text(), out + without_nul(utf8_lossy(run.err))));
}

// A run that could not be started or collected becomes an Io error; a run that exited
// unsuccessfully becomes Failed through wsl_result.
std::expected<std::string, CommandError> wsl_run(std::string_view context,
                                                 const std::vector<std::string>& args,
                                                 std::stop_token st) {
    Command cmd = wsl_command();
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto run = run_capture(std::move(cmd), std::move(st));
    if (!run) return std::unexpected(CommandError::io(context, run.error()));
    return wsl_result(context, *run);
}

// The condition start <= size also checks the empty segment after a trailing newline, so an empty
// listing tests one empty line and answers false.
bool lists_distribution(std::string_view listing) {
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        std::string_view line = listing.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (trim_unicode(line) == kDistribution) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

// Newlines in kWslConf become a backslash and an n, which printf turns back into newlines inside
// the single-quoted argument. The user is added only when id -u fails for it.
std::string setup_script() {
    std::string conf;
    for (char c : kWslConf) {
        if (c == '\n')
            conf += "\\n";
        else
            conf += c;
    }
    return std::string("set -eu; id -u ") + kUser +
           " >/dev/null 2>&1 || useradd --create-home --shell /bin/bash " + kUser + "; printf '" +
           conf + "' > /etc/wsl.conf";
}

std::expected<void, CommandError> wsl_ensure_distribution(const Pins& pins, const fs::path& dir,
                                                          const ProgressSink& progress,
                                                          std::stop_token st) {
    // The PowerShell exit status is not inspected; only the second status check decides whether
    // WSL is on.
    if (!wsl_run("checking WSL", {"--status"}, st)) {
        progress(wsl_progress(kTurningOn));
        Command ps("powershell.exe");
        ps.args = {"-NoProfile", "-Command",
                   "Start-Process -FilePath wsl.exe -ArgumentList '--install','--no-distribution' "
                   "-Verb RunAs -Wait"};
        sanitize_child_env(ps);
        auto child = spawn_process(ps);
        if (!child) return std::unexpected(CommandError::io("turning on WSL", child.error()));
        auto status = child->wait(st);
        if (!status) return std::unexpected(CommandError::io("turning on WSL", status.error()));
        if (!wsl_run("checking WSL", {"--status"}, st))
            return std::unexpected(CommandError::msg(kStillOff));
    }

    // A failed listing counts as an empty one, so the distribution is then created.
    auto listing = wsl_run("listing WSL distributions", {"--list", "--quiet"}, st);
    if (lists_distribution(listing ? *listing : std::string())) return {};

    const auto& pin = for_build_arch(pins.wsl);
    if (!pin)
        return std::unexpected(CommandError::msg("no WSL image is pinned for this processor"));

    const fs::path image = image_path(dir);
    // An existing image is reused when have_pinned_file accepts it; otherwise download_pinned
    // fetches it and reports on progress.
    if (!have_pinned_file(*pin, image)) {
        auto got = download_pinned(*pin, image, "Downloading Ubuntu for WSL", progress, st);
        if (!got) return std::unexpected(CommandError::from(std::move(got.error())));
    }

    progress(wsl_progress("Making the Quarnvale WSL distribution"));
    std::error_code ec;
    fs::create_directories(distribution_dir(dir), ec);
    if (ec) return std::unexpected(CommandError::io("making the distribution's directory", ec));

    // Keeps only the error of a wsl.exe run and discards its output.
    auto step = [&](std::string_view context,
                    std::vector<std::string> args) -> std::expected<void, CommandError> {
        auto r = wsl_run(context, args, st);
        if (!r) return std::unexpected(r.error());
        return {};
    };
    if (auto r = step("importing the distribution",
                      {"--import", kDistribution, distribution_dir(dir).string(), image.string(),
                       "--version", "2"});
        !r)
        return r;
    if (auto r = step("setting up the distribution",
                      {"-d", kDistribution, "-u", "root", "-e", "sh", "-c", setup_script()});
        !r)
        return r;
    if (auto r = step("restarting the distribution", {"--terminate", kDistribution}); !r) return r;
    // The image is removed only after every step has succeeded, so a failed attempt leaves it for
    // the next try; a failed removal is ignored.
    fs::remove(image, ec);
    return {};
}

}  // namespace qv::wsl
