#include "app/app.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h) {
            home = h;
        } else {
            std::vector<char> buf(16384);
            passwd pw{};
            passwd* found = nullptr;
            if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
                found->pw_dir && *found->pw_dir) {
                home = found->pw_dir;
            }
        }
        if (!home.empty()) {
            base = fs::path(home) / ".local" / "share";
        } else {
            std::error_code ec;
            base = fs::temp_directory_path(ec);
            if (ec) base = "/tmp";
        }
    }
    return base / kAppIdentifier;
}

std::expected<void, std::error_code> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    // Parents are made with 0755 (less the umask), as create_directories does.
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

std::expected<Connection, std::string> saved_connection(App& app) {
    std::shared_lock lock(app.connection_mutex);
    if (!app.connection) return std::unexpected(std::string("quarnvale is not running yet"));
    return *app.connection;
}

}  // namespace qv
