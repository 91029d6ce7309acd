#include "app/app.h"

#include "base/home.h"

#include <cstdlib>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

fs::path app_data_dir() {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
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

}  // namespace qv
