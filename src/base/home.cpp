#include "base/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv {

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // Parents get 0755 less the umask, as create_directories makes them.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return {};
}

}  // namespace qv
