/*
 * Installs a private Lima release and keeps the "quarnvale" VM instance running. lima_ensure_vm
 * first checks for limactl; when it is absent, Lima is installed from the pinned archive by
 * downloading it, unpacking it into a partial directory and renaming that into place. It then
 * makes the private LIMA_HOME and asks limactl for the instance's status. After that it either
 * returns, creates the instance from a freshly written template, or starts the stopped one. Every
 * limactl call is built by limactl_command, so all of them share the same LIMA_HOME.
 */
#include "host/lima.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/home.h"
#include "base/process.h"
#include "base/utf8.h"
#include "host/download.h"
#include "host/guest.h"

namespace qv::lima {

namespace fs = std::filesystem;

namespace {

// The release is chosen by the processor this program is compiled for, not by a runtime check.
const Pinned& lima_release_pin(const Pins& pins) {
#if defined(__aarch64__)
    return pins.lima.darwin_aarch64;
#else
    return pins.lima.darwin_x86_64;
#endif
}

// Reads errno, so it must be called straight after the failing system call.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Lines split at "\n", a "\r" before it dropped, no empty piece after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    // Example: "a\r\nb\n" gives {"a", "b"}; "a\n\nb" gives {"a", "", "b"}.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

fs::path lima_install_dir(const Pins& pins, const fs::path& data_dir) {
    // The version in the name keeps installs of different pinned versions in separate directories.
    return data_dir / ("lima-" + pins.lima.version);
}

fs::path limactl_path(const Pins& pins, const fs::path& data_dir) {
    return lima_install_dir(pins, data_dir) / "bin" / "limactl";
}

fs::path lima_archive_path(const Pins& pins, const fs::path& data_dir) {
    return data_dir / ("lima-" + pins.lima.version + ".tar.gz");
}

fs::path lima_unpack_dir(const Pins& pins, const fs::path& data_dir) {
    return partial_path(lima_install_dir(pins, data_dir));
}

fs::path lima_home(const fs::path& data_dir) {
    auto home = home_dir();
    // Falls back to the data directory when no home directory is found.
    return (home ? fs::path(*home) : data_dir) / ".quarnvale-lima";
}

fs::path template_path(const fs::path& data_dir) { return data_dir / "quarnvale.yaml"; }

Command limactl_command(const Pins& pins, const fs::path& data_dir) {
    Command cmd(limactl_path(pins, data_dir).string());
    cmd.set_env("LIMA_HOME", lima_home(data_dir).string());
    return cmd;
}

std::expected<std::string, CommandError> lima_template_for(const ByArch& guest,
                                                           std::string_view arch) {
    // Any arch other than "aarch64" takes the x86_64 pin.
    const auto& pin = arch == "aarch64" ? guest.aarch64 : guest.x86_64;
    if (!pin)
        return std::unexpected(
            CommandError::msg("no guest image is pinned for " + std::string(arch)));
    std::string a(arch);
    return "# Written by Quarnvale Desktop; it rewrites this file for a new instance.\n"
           "vmType: vz\n"
           "os: Linux\n"
           "arch: " +
           a +
           "\n"
           "images:\n"
           "- location: \"" +
           pin->url +
           "\"\n"
           "  arch: " +
           a +
           "\n"
           "  digest: \"sha256:" +
           pin->sha256 +
           "\"\n"
           "memory: 4GiB\n"
           "disk: 64GiB\n"
           "mounts: []\n"
           "containerd:\n"
           "  system: false\n"
           "  user: false\n"
           "portForwards:\n"
           "- guestIP: 127.0.0.1\n"
           "  guestPortRange: [7331, 7350]\n"
           "  hostIP: 127.0.0.1\n"
           "- guestIP: 0.0.0.0\n"
           "  guestPortRange: [1, 65535]\n"
           "  ignore: true\n"
           "- guestIP: 127.0.0.1\n"
           "  guestPortRange: [1, 65535]\n"
           "  ignore: true\n"
           "# quarnvale's systemd user service keeps running after the shell that started it "
           "ends.\n"
           "provision:\n"
           "- mode: system\n"
           "  script: |\n"
           "    #!/bin/sh\n"
           "    loginctl enable-linger \"$LIMA_CIDATA_USER\"\n";
}

std::expected<std::string, CommandError> lima_template(const Pins& pins) {
    return lima_template_for(pins.guest, build_arch());
}

Progress vm_progress(std::string detail) { return Progress{"vm", std::move(detail), {}, {}}; }

std::string newest_first_tail(const fs::path& file, size_t n) {
    auto text = read_whole_file(file);
    // A missing, unreadable or non-UTF-8 log gives an empty tail rather than an error, so a failed
    // start still has output to report.
    if (!text || !is_valid_utf8(*text)) return {};
    auto lines = split_lines(*text);
    std::string out;
    size_t taken = 0;
    // Walks the lines from the end; for "a\nb\nc\n" with n = 2 the result is "c\nb".
    for (auto it = lines.rbegin(); it != lines.rend() && taken < n; ++it, ++taken) {
        if (taken) out += '\n';
        out += *it;
    }
    return out;
}

namespace {

std::expected<void, CommandError> install_lima(const Pins& pins, const fs::path& data_dir,
                                               const ProgressSink& progress, std::stop_token st) {
    const Pinned& pin = lima_release_pin(pins);
    const fs::path archive = lima_archive_path(pins, data_dir);
    // A pinned archive already on disk is reused, skipping the download.
    if (!have_pinned_file(pin, archive)) {
        auto got =
            download_pinned(pin, archive, "Downloading Lima " + pins.lima.version, progress, st);
        if (!got) return std::unexpected(CommandError::from(std::move(got.error())));
    }

    const fs::path unpack = lima_unpack_dir(pins, data_dir);
    std::error_code ec;
    // Clears leftovers of an earlier unpack. Its error is discarded; only create_directories's
    // error is checked.
    fs::remove_all(unpack, ec);
    ec.clear();
    fs::create_directories(unpack, ec);
    if (ec) return std::unexpected(CommandError::io("making Lima's directory", ec));

    Command tar("tar");
    tar.args = {"-xzf", archive.string(), "-C", unpack.string()};
    auto child = spawn_process(tar);
    if (!child) return std::unexpected(CommandError::io("unpacking Lima", child.error()));
    // The wait is given the stop token; a failed wait becomes an Io error with the same context.
    auto status = child->wait(st);
    if (!status) return std::unexpected(CommandError::io("unpacking Lima", status.error()));
    if (!status->success())
        return std::unexpected(CommandError::msg("tar could not unpack " + archive.string()));

    // The unpacked tree reaches lima_install_dir only through this rename, so limactl appears
    // there only after tar succeeded. lima_ensure_vm's stat relies on that.
    if (::rename(unpack.c_str(), lima_install_dir(pins, data_dir).c_str()) != 0)
        return std::unexpected(CommandError::io("placing Lima", errno_code()));
    // The archive is dropped once installed; a failure to remove it is ignored.
    fs::remove(archive, ec);
    return {};
}

std::expected<void, CommandError> ensure_lima_home(const fs::path& home) {
    if (auto made = ensure_private_dir(home); !made) {
        return std::unexpected(CommandError::io("making LIMA_HOME", made.error()));
    }
    return {};
}

}  // namespace

std::expected<void, CommandError> lima_ensure_vm(const Pins& pins, const fs::path& data_dir,
                                                 const ProgressSink& progress, std::stop_token st) {
    struct stat meta {};
    // Installation is triggered only by limactl missing from the install directory, and any stat
    // failure counts as missing.
    if (::stat(limactl_path(pins, data_dir).c_str(), &meta) != 0) {
        if (auto ok = install_lima(pins, data_dir, progress, st); !ok) return ok;
    }
    const fs::path home = lima_home(data_dir);
    if (auto ok = ensure_lima_home(home); !ok) return ok;

    Command list = limactl_command(pins, data_dir);
    list.args = {"list", "--format", "{{.Status}}", kInstance};
    auto listed = run_capture(list, st);
    if (!listed) return std::unexpected(CommandError::io("limactl list", listed.error()));
    std::optional<std::string> status;
    // A failed list or empty output leaves status empty, which is taken to mean no instance exists
    // yet.
    if (listed->status.success()) {
        // Lima's status word; surrounding white space is not part of it.
        std::string text = utf8_lossy(listed->out);
        std::string_view word = trim_unicode(text);
        if (!word.empty()) status = std::string(word);
    }
    // An empty status never equals "Running", so it falls through to creation.
    if (status == "Running") return {};

    Command start = limactl_command(pins, data_dir);
    // A new instance is made from a template written afresh each time and named with --name. An
    // existing instance, in any state but Running, is started by its name.
    if (!status) {
        auto text = lima_template(pins);
        if (!text) return std::unexpected(text.error());
        const fs::path file = template_path(data_dir);
        if (auto ec = write_whole_file(file, *text))
            return std::unexpected(CommandError::io("writing the VM template", ec));
        start.args = {"start", "--tty=false", std::string("--name=") + kInstance, file.string()};
        progress(
            vm_progress("Making the Linux VM (the first time downloads Ubuntu, about 600 MB)"));
    } else {
        start.args = {"start", "--tty=false", kInstance};
        progress(vm_progress("Starting the Linux VM"));
    }
    auto started = run_capture(start, st);
    if (!started) return std::unexpected(CommandError::io("limactl start", started.error()));
    if (started->status.success()) return {};
    // Failure output is limactl's stderr, a newline, then the last 20 lines of the host-agent
    // stderr log, newest first.
    std::string output =
        utf8_lossy(started->err) + "\n" + newest_first_tail(home / kInstance / "ha.stderr.log", 20);
    return std::unexpected(
        CommandError::failed("starting the Linux VM", started->status.text(), std::move(output)));
}

}  // namespace qv::lima
