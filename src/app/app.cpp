/*
 * Works out where the application keeps its files and guards the shared connection and the
 * launched server in `App` under their own mutexes. `saved_connection` copies the connection under
 * a shared lock. The running-host helpers swap the pointer under `running_host_mutex`. Once
 * `take_running_host_for_exit` has set `closing`, `keep_running_host` stops a newly launched
 * server instead of storing it.
 */
#include "app/app.h"

#include "base/home.h"

#include <cstdlib>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

fs::path app_data_dir() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts; an empty or relative value falls through to the home
    // directory.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const auto home = home_dir();
        if (home) {
            base = *home / ".local" / "share";
        } else {
            std::error_code ec;
            base = fs::temp_directory_path(ec);
            if (ec) base = "/tmp";
        }
    }
    return base / kAppIdentifier;
}

std::expected<Connection, std::string> saved_connection(App& app) {
    std::shared_lock lock(app.connection_mutex);
    if (!app.connection) return std::unexpected(std::string("quarnvale is not running yet"));
    return *app.connection;
}

std::shared_ptr<RunningHost> take_running_host(App& app) {
    std::lock_guard lk(app.running_host_mutex);
    return std::exchange(app.running_host, nullptr);
}

void keep_running_host(App& app, std::shared_ptr<RunningHost> host) {
    std::shared_ptr<RunningHost> replaced;
    {
        std::lock_guard lk(app.running_host_mutex);
        // The flag is read under the same lock that sets it, so a server launched after the exit
        // began is never left in `app`.
        if (app.closing) {
            replaced = std::move(host);
        } else {
            replaced = std::exchange(app.running_host, std::move(host));
        }
    }
    // Stopped outside the lock: it waits for the process to be collected.
    if (replaced) replaced->stop();
}

std::shared_ptr<RunningHost> take_running_host_for_exit(App& app) {
    std::lock_guard lk(app.running_host_mutex);
    app.closing = true;
    return std::exchange(app.running_host, nullptr);
}

}  // namespace qv
