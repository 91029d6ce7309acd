#include "host/start.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "base/file.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "host/credentials.h"
#include "host/download.h"
#include "host/guest.h"
#include "host/lima.h"
#include "host/wsl.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

std::string version_script() { return std::string(kServerWord) + " --version 2>/dev/null || true"; }
std::string start_script() { return "exec " + std::string(kServerWord) + " up </dev/null"; }

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Text that goes between single quotes in the install script.
bool quotable(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\'' || c < 0x20 || c == 0x7f) return false;
    return true;
}

CommandError cancelled() { return CommandError::msg("cancelled"); }

std::expected<void, CommandError> prepare_layer(const HostEnv& env, const ProgressSink& progress,
                                                std::stop_token st) {
    progress(
        Progress{"prepare", "Getting Linux ready (" + std::string(env.layer.name()) + ")", {}, {}});
    switch (env.layer.kind) {
        case Layer::Kind::Native:
            return {};
        case Layer::Kind::Lima:
            return lima::lima_ensure_vm(*env.pins, env.layer.dir, progress, st);
        case Layer::Kind::Wsl:
            return wsl::wsl_ensure_distribution(*env.pins, env.layer.dir, progress, st);
    }
    return {};
}

// Credentials that answer the readiness probe, or none.
std::optional<Connection> answering_connection(const HostEnv& env, std::stop_token st) {
    auto connection =
        read_saved_credentials(env.layer, *env.pins, st, env.timing.short_command_limit);
    if (!connection) return std::nullopt;
    if (!probe_server(*connection, st, env.timing.probe_timeout)) return std::nullopt;
    return connection;
}

// A launched `quarnvale up` that has ended already (it failed, or left a server of its own behind
// and exited with 0) is collected and forgotten; one that still runs stays in `app`.
void collect_ended_host(App& app) {
    auto host = take_running_host(app);
    if (!host) return;
    auto ended = host->try_wait();
    if (ended && !*ended)
        keep_running_host(app, std::move(host));
    else
        host->stop();
}

}  // namespace

std::expected<std::string, CommandError> installer_script(const Pins& pins) {
    const auto& server = pins.quarnvale;
    if (server.installer_sha256.size() != 64) {
        return std::unexpected(
            CommandError::msg("This build has no installer digest for quarnvale " + server.version +
                              "; it cannot install quarnvale."));
    }
    // The pins come from the build, but a packager may supply them: never let them out of quotes.
    if (!quotable(server.installer) || !quotable(server.installer_sha256)) {
        return std::unexpected(
            CommandError::msg("This build's installer pin for quarnvale " + server.version +
                              " cannot be used in a shell script; it cannot install quarnvale."));
    }
    return "set -eu\n"
           "t=$(mktemp -d)\n"
           "trap 'rm -rf \"$t\"' EXIT\n"
           "curl --proto '=https' --retry 5 --retry-all-errors --connect-timeout 15 -fsSL -o "
           "\"$t/install.sh\" '" +
           server.installer +
           "'\n"
           "printf '%s  %s\\n' '" +
           server.installer_sha256 +
           "' \"$t/install.sh\" | sha256sum -c - >/dev/null\n"
           "QUARNVALE_NO_UP=1 sh \"$t/install.sh\"\n";
}

std::string log_tail(const fs::path& file, size_t n) {
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return {};
    std::vector<std::string_view> lines;
    std::string_view rest(*text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    size_t first = lines.size() > n ? lines.size() - n : 0;
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

Progress stopped_progress(const ExitStatus& status, const fs::path& log_path) {
    std::string text = "quarnvale up stopped (" + status.text() + ")";
    if (auto tail = log_tail(log_path, 30); !tail.empty()) text += ": " + tail;
    return Progress{"stopped", std::move(text), {}, {}};
}

std::expected<StartOutcome, CommandError> start_host(const HostEnv& env, const fs::path& log_path,
                                                     const ProgressSink& progress,
                                                     std::stop_token st,
                                                     const LaunchHook& on_launch) {
    const Pins& pins = *env.pins;
    if (auto ok = prepare_layer(env, progress, st); !ok) return std::unexpected(ok.error());

    progress(Progress{"check", "Looking for quarnvale", {}, {}});
    // Most starts find their server running: its credentials are read and probed while the
    // version is checked. What they find counts only when the version needs no install.
    auto found =
        std::async(std::launch::async, [&env, st] { return answering_connection(env, st); });
    auto version = run_guest_command(env.layer, pins, "checking quarnvale", version_script(), st,
                                     env.timing.short_command_limit);
    if (!version) return std::unexpected(version.error());

    bool installed_now = false;
    if (version->find(pins.quarnvale.version) == std::string::npos) {
        found.wait();
        progress(Progress{"install", "Installing quarnvale " + pins.quarnvale.version, {}, {}});
        auto script = installer_script(pins);
        if (!script) return std::unexpected(script.error());
        // The installer downloads; it gets no time limit of ours (curl has its own time-outs).
        auto installed = run_guest_command(env.layer, pins, "installing quarnvale", *script, st);
        if (!installed) return std::unexpected(installed.error());
        installed_now = true;
    }

    if (auto connection = installed_now ? answering_connection(env, st) : found.get()) {
        progress(Progress{"ready", "quarnvale is running", {}, {}});
        return StartOutcome{std::move(*connection), nullptr, installed_now};
    }
    if (st.stop_requested()) return std::unexpected(cancelled());

    progress(Progress{"start", "Starting quarnvale", {}, {}});
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (log_fd < 0) return std::unexpected(CommandError::io("creating the log", errno_code()));
    int log_dup = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
    if (log_dup < 0) {
        auto ec = errno_code();
        ::close(log_fd);
        return std::unexpected(CommandError::io("creating the log", ec));
    }
    Command cmd = guest_command(env.layer, pins, start_script());
    cmd.in = Stdio::null();
    cmd.out = Stdio::from_fd(log_fd);
    cmd.err = Stdio::from_fd(log_dup);
    cmd.die_with_parent = env.server_dies_with_us;
    auto spawned = spawn_process(cmd);
    ::close(log_fd);
    ::close(log_dup);
    if (!spawned)
        return std::unexpected(CommandError::io("starting quarnvale up", spawned.error()));
    auto host = std::make_shared<RunningHost>(std::move(*spawned));
    if (on_launch) on_launch(host);
    const auto started_at = std::chrono::steady_clock::now();
    bool exited = false;

    for (;;) {
        if (std::chrono::steady_clock::now() - started_at >= env.timing.wait_limit) {
            // Not stopped here: the caller holds it (on_launch) and stops it before a new start.
            return std::unexpected(
                CommandError::msg("quarnvale did not answer within 10 minutes of quarnvale up"));
        }
        if (!exited) {
            auto status = host->try_wait();
            if (!status)
                return std::unexpected(CommandError::io("watching quarnvale up", status.error()));
            if (*status) {
                if (!(*status)->success()) {
                    return std::unexpected(CommandError::failed("quarnvale up", (*status)->text(),
                                                                log_tail(log_path, 30)));
                }
                exited = true;
            }
        }
        if (auto connection = answering_connection(env, st)) {
            progress(Progress{"ready", "quarnvale is running", {}, {}});
            if (exited) host.reset();
            return StartOutcome{std::move(*connection), std::move(host), installed_now};
        }
        if (!sleep_for(st, env.timing.poll_pause)) return std::unexpected(cancelled());
    }
}

namespace {

// The page behind `progress` learns when the server ends by itself.
void report_stop(RunningHost& host, const ProgressSink& progress, const fs::path& log_path) {
    host.watch(
        [progress, log_path](ExitStatus status) { progress(stopped_progress(status, log_path)); });
}

}  // namespace

std::expected<Json, std::string> host_start_sequence(App& app, const Pins& pins,
                                                     const ProgressSink& progress,
                                                     std::stop_token st, HostTiming timing) {
    FifoLock lock(app.start_lock, st);
    if (!lock.owns_lock()) return std::unexpected(std::string("cancelled"));

    HostEnv env{app.host_layer, &pins, timing, /*server_dies_with_us=*/true};
    const fs::path log_path = app.data_dir / kLogFileName;
    if (auto saved = saved_connection(app)) {
        if (probe_server(*saved, st, timing.probe_timeout)) {
            // A page that starts over (loaded again after its process ended) is told when the
            // server stops, as the page that started it was.
            std::shared_ptr<RunningHost> running;
            {
                std::lock_guard lk(app.running_host_mutex);
                running = app.running_host;
            }
            if (running) report_stop(*running, progress, log_path);
            Json answer = Json::object();
            answer["url"] = saved->url;
            return answer;
        }
    }
    if (auto dir = ensure_private_dir(app.data_dir); !dir)
        return std::unexpected(dir.error().message());

    // What an earlier start of this run launched no longer answers (it died, hangs or never
    // became ready): it goes before another server of the same HOME is launched.
    if (auto previous = take_running_host(app)) previous->stop();

    auto outcome = start_host(
        env, log_path, progress, st,
        [&app](std::shared_ptr<RunningHost> host) { keep_running_host(app, std::move(host)); });
    collect_ended_host(app);
    if (!outcome) return std::unexpected(outcome.error().text());

    std::string url = outcome->connection.url;
    {
        std::unique_lock lk(app.connection_mutex);
        app.connection = std::move(outcome->connection);
    }
    if (outcome->running) {
        // Already in `app` since its launch. The page learns when it ends by itself.
        report_stop(*outcome->running, progress, log_path);
    }
    Json answer = Json::object();
    answer["url"] = url;
    answer["installedNow"] = outcome->installed_now;
    return answer;
}

}  // namespace qv
