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

    std::mutex running_host_mutex;
    std::optional<RunningHost> running_host;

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

}  // namespace qv
