#include "agents/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "agents/text.h"
#include "base/file.h"
#include "base/utf8.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServerName = "quarnvale";

// One lock per target path, so two rewrites in this process cannot lose each other's change.
std::mutex& path_lock(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::lock_guard lk(registry_mutex);
    auto& slot = locks[key.lexically_normal().native()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t current_umask() {
    auto status = read_whole_file("/proc/self/status");
    if (!status) return 022;
    const size_t at = status->find("\nUmask:");
    if (at == std::string::npos) return 022;
    return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
}

AgentError io_error(std::string_view step, const std::string& path_text, int err) {
    return AgentError::io(std::string(step) + " " + path_text, agents::os_error_text(err));
}

// Writes `bytes` to a fresh file at `path`: any old file there is unlinked first, and the new one
// is created exclusively with mode 0600 without following a symbolic link, so it is never more
// readable than `final_mode` until fchmod gives it exactly that. Flushed to disk. Answers the
// error number of the step that failed, with whether it was the chmod.
struct WriteFailure {
    int err;
    bool in_chmod;
};
std::expected<void, WriteFailure> write_private_file(const fs::path& path, std::string_view bytes,
                                                     mode_t final_mode) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(WriteFailure{errno, false});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(WriteFailure{errno, false});
    auto fail = [&](bool in_chmod) {
        int err = errno;
        ::close(fd);
        return std::unexpected(WriteFailure{err, in_chmod});
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(false);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(false);
    if (::fchmod(fd, final_mode) != 0) return fail(true);
    if (::close(fd) != 0) return std::unexpected(WriteFailure{errno, false});
    return {};
}

// Creates the missing directories down to `dir` (0755 less the mask each), then sets `dir` to 0755.
std::expected<void, int> make_parent(const fs::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    fs::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
    }
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    if (::chmod(dir.c_str(), 0755) != 0) return std::unexpected(errno);
    return {};
}

// Removes `name` from `obj`, the last member taking its place (the others do not move).
void remove_member_swapping_last(Json& obj, const std::string& name) {
    auto& map = obj.get_ref<Json::object_t&>();
    auto members = map.begin();
    const size_t count = map.size();
    size_t at = count;
    for (size_t i = 0; i < count; ++i) {
        if (members[i].first == name) {
            at = i;
            break;
        }
    }
    if (at == count) return;
    const size_t last = count - 1;
    Json rebuilt = Json::object();
    for (size_t i = 0; i < count; ++i) {
        if (i == at) {
            if (at != last) rebuilt[members[last].first] = std::move(members[last].second);
        } else if (!(i == last && at != last)) {
            rebuilt[members[i].first] = std::move(members[i].second);
        }
    }
    obj = std::move(rebuilt);
}

}  // namespace

fs::path with_extension_replaced(const fs::path& path, std::string_view ext) {
    std::string name = path.filename().native();
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return path.parent_path() / (stem + "." + std::string(ext));
}

std::string render_config(const Json& doc) {
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<void, AgentError> write_server_entry(const fs::path& path, std::string_view key,
                                                   const std::optional<Json>& entry) {
    const std::string shown = agents::path_text(path);
    std::lock_guard serial(path_lock(path));

    // 1. A symbolic link is never written through.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        return std::unexpected(
            AgentError::message(shown + " is a symlink; Quarnvale writes only a regular file"));
    }

    // 2. Read the old text (O_NOFOLLOW: a link swapped in since the check is refused too).
    std::optional<std::string> old_text;
    auto read = read_whole_file(path, O_NOFOLLOW);
    if (read) {
        if (!is_valid_utf8(*read)) {
            return std::unexpected(
                AgentError::io("reading " + shown, "stream did not contain valid UTF-8"));
        }
        old_text = std::move(*read);
    } else if (read.error() == ELOOP) {
        return std::unexpected(
            AgentError::message(shown + " is a symlink; Quarnvale writes only a regular file"));
    } else if (read.error() != ENOENT) {
        return std::unexpected(io_error("reading", shown, read.error()));
    } else if (!entry) {
        // Nothing to remove from a file that is not there; do not create one.
        return {};
    }

    // 3. Parse.
    Json doc = Json::object();
    if (old_text && !agents::trim_unicode_space(*old_text).empty()) {
        auto parsed = parse_json_strict(*old_text);
        if (!parsed) {
            return std::unexpected(AgentError::message(shown + " is not plain JSON (" +
                                                       parsed.error() +
                                                       "); add the quarnvale entry by hand"));
        }
        doc = std::move(*parsed);
        if (!doc.is_object()) {
            return std::unexpected(AgentError::message(shown + " is not a JSON object"));
        }
    }

    // 4-5. The key's object, changed.
    const std::string key_text(key);
    if (!doc.contains(key_text)) doc[key_text] = Json::object();
    Json& servers = doc[key_text];
    if (!servers.is_object()) {
        return std::unexpected(
            AgentError::message(key_text + " in " + shown + " is not an object"));
    }
    if (entry) {
        servers[kServerName] = *entry;
    } else {
        remove_member_swapping_last(servers, kServerName);
    }

    // 6. The parent directory.
    if (auto made = make_parent(path.parent_path()); !made) {
        return std::unexpected(io_error("making the directory of", shown, made.error()));
    }

    // The target's permission bits, for the backup and the new file; a new file gets the usual
    // 0666 less the mask.
    struct stat target {};
    bool target_exists = ::stat(path.c_str(), &target) == 0;
    mode_t final_mode = target_exists ? (target.st_mode & 07777) : (0666 & ~current_umask());

    // 7. Back up the old text.
    if (old_text) {
        if (auto w = write_private_file(with_extension_replaced(path, "json.bak"), *old_text,
                                        target_exists ? (target.st_mode & 0777) : 0600);
            !w) {
            return std::unexpected(io_error("backing up", shown, w.error().err));
        }
    }

    // 8-9. The new text, flushed, with the target's mode.
    if (auto w = write_private_file(with_extension_replaced(path, "json.quarnvale-tmp"),
                                    render_config(doc), final_mode);
        !w) {
        return std::unexpected(
            io_error(w.error().in_chmod ? "keeping the mode of" : "writing", shown, w.error().err));
    }

    // 10. Replace.
    if (::rename(with_extension_replaced(path, "json.quarnvale-tmp").c_str(), path.c_str()) != 0) {
        return std::unexpected(io_error("replacing", shown, errno));
    }
    // Make the rename itself durable; a failure here changes nothing that was promised.
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace qv
