// The one shared state of the desktop application, created before the event loop starts and
// alive until the process ends. Commands borrow it.
//
// Locks are held only while values are copied, moved or swapped, never across a wait, except
// `start_lock`, which a start holds for its whole length.
#pragma once

#include "base/home.h"
#include "base/http.h"
#include "base/runtime.h"
#include "host/connection.h"
#include "host/layer.h"
#include "host/running_host.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

namespace qv {

struct App {
    Layer host_layer;
    std::filesystem::path data_dir;
    std::shared_ptr<HttpClient> http;

    std::shared_mutex connection_mutex;
    std::optional<Connection> connection;

    // The `quarnvale up` this run launched last, from its launch on (also while its start still
    // waits for it), until it is stopped. `closing` is set once the exit has begun: a server
    // launched after that is stopped at once.
    std::mutex running_host_mutex;
    std::shared_ptr<RunningHost> running_host;
    bool closing = false;

    FifoMutex start_lock;

    // Request id -> what stops that request's stream (aborts its transfer, ends its call).
    std::mutex inflight_mutex;
    std::unordered_map<uint64_t, std::function<void()>> inflight;
};

// The application identifier; names the data directory and is what the window layer reports.
inline constexpr const char* kAppIdentifier = "dev.quarnvale.desktop";
inline constexpr const char* kAppVersion = "0.1.0";

// Where the application keeps its files: $XDG_DATA_HOME (when absolute) or ~/.local/share, else
// the temporary directory; joined with the identifier. Reads only the environment and passwd.
std::filesystem::path app_data_dir();

// A copy of the saved server credentials, or "quarnvale is not running yet".
std::expected<Connection, std::string> saved_connection(App& app);

// Takes the server this run launched out of `app`; none when there is none.
std::shared_ptr<RunningHost> take_running_host(App& app);
// Puts a just-launched server into `app` (the caller has stopped the one before). Once the exit
// has begun, the server is stopped instead.
void keep_running_host(App& app, std::shared_ptr<RunningHost> host);
// Marks the exit as begun and takes the server out, for shutdown_host.
std::shared_ptr<RunningHost> take_running_host_for_exit(App& app);

}  // namespace qv
