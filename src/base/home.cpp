#include "base/home.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    auto system_error = [](int err) {
        return std::unexpected(std::error_code(err, std::generic_category()));
    };
    // Each missing directory is asked for with 0755, so the umask can only take bits away
    // (create_directories would ask for 0777 and leave a world-writable parent under umask 000).
    std::filesystem::path built;
    int last = 0;
    for (const auto& part : dir) {
        built /= part;
        last = ::mkdir(built.c_str(), 0755) == 0 ? 0 : errno;
        if (last != 0 && last != EEXIST) return system_error(last);
    }
    // The directory itself already existing is fine only if it is one (made meanwhile by
    // someone else); a file in its place is the system's own "File exists".
    if (last == EEXIST && !std::filesystem::is_directory(dir, ec)) return system_error(EEXIST);
    if (::chmod(dir.c_str(), 0700) != 0) return system_error(errno);
    return {};
}

}  // namespace qv
