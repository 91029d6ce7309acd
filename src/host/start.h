// Bringing the quarnvale server up in the host layer. All functions are safe from any thread;
// they block, so they run on a task.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "host/connection.h"
#include "host/errors.h"
#include "host/host_env.h"
#include "host/progress.h"
#include "host/running_host.h"

namespace qv {

struct App;

inline constexpr const char* kLogFileName = "quarnvale-up.log";

// The install script for the pinned server: fetches the installer over HTTPS, checks its
// SHA-256 and runs it. Refuses when the pinned digest is not 64 characters long.
std::expected<std::string, CommandError> installer_script(const Pins& pins);

// The last `n` lines of a log, in file order, joined with "\n" ("\r\n" counts as "\n"); empty
// when the file is unreadable or not UTF-8.
std::string log_tail(const std::filesystem::path& file, size_t n = 30);

struct StartOutcome {
    Connection connection;
    // only when this start launched `quarnvale up` and it runs
    std::shared_ptr<RunningHost> running;
    bool installed_now = false;
};

// Told about a `quarnvale up` as soon as it has been launched, so that whoever stops servers at
// exit can stop it while the start still waits for it.
using LaunchHook = std::function<void(std::shared_ptr<RunningHost>)>;

// The steps inside the host layer, from "prepare" to "ready". Shared by the command and the
// self-test. Blocks the calling task; every wait ends early when `st` is stopped.
std::expected<StartOutcome, CommandError> start_host(const HostEnv& env,
                                                     const std::filesystem::path& log_path,
                                                     const ProgressSink& progress,
                                                     std::stop_token st,
                                                     const LaunchHook& on_launch = {});

// The message that tells the page a server this run supervised has ended by itself: step
// "stopped", its exit status and the last lines of its log.
Progress stopped_progress(const ExitStatus& status, const std::filesystem::path& log_path);

// The body of `host_start`: start lock, fast path, data directory, start_host, then the
// connection and the child stored in `app`. Answers {"url"} or {"url","installedNow"}, or the
// failure's text. Before it launches a server it stops the one an earlier start of this run
// launched; a server it supervises reports its own end on `progress` (stopped_progress).
// Safe from any thread; it blocks, so run it on a task.
std::expected<Json, std::string> host_start_sequence(App& app, const Pins& pins,
                                                     const ProgressSink& progress,
                                                     std::stop_token st, HostTiming timing = {});

}  // namespace qv
