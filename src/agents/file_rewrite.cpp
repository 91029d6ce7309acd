#include "agents/file_rewrite.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "agents/text.h"
#include "base/file.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Tries before giving up on a file that changes under every one of them.
constexpr int kAttempts = 10;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// One lock per target path, so rewrites within this process do not make each other start over.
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

AgentError io_error(std::string_view step, const std::string& shown, int err) {
    return AgentError::io(std::string(step) + " " + shown, agents::os_error_text(err));
}

AgentError symlink_refusal(const std::string& shown) {
    return AgentError::message(shown + " is a symlink; Quarnvale writes only a regular file");
}

AgentError not_regular_refusal(const fs::path& path) {
    return AgentError::message(agents::path_text(path) +
                               " is not a regular file; Quarnvale writes only a regular file");
}

bool same_node(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The whole file from its start, read through `fd` (so it is the file that was opened, whatever
// now stands at its name).
std::expected<std::string, int> read_from_start(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// `base` with a random suffix that nobody else uses; `make` creates the name and answers 0, or
// an error number (EEXIST: the name is taken, try another).
std::expected<fs::path, int> make_unique_name(const fs::path& base,
                                              const std::function<int(const fs::path&)>& make) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; ++tries) {
        unsigned char bytes[8];
        if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) return std::unexpected(errno);
        std::string suffix = "-";
        for (unsigned char b : bytes) suffix += kChars[b % (sizeof kChars - 1)];
        fs::path name = base.native() + suffix;
        const int err = make(name);
        if (err == 0) return name;
        if (err != EEXIST) return std::unexpected(err);
    }
    return std::unexpected(EEXIST);
}

// Removes `name` only while it is still the file `st` describes.
void remove_if_node(const fs::path& name, const struct stat& st) {
    struct stat now {};
    if (::lstat(name.c_str(), &now) == 0 && same_node(now, st)) ::unlink(name.c_str());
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

// A new file of ours beside `base` holding `bytes`, flushed, with exactly `mode`.
struct OwnFile {
    fs::path name;
    Fd fd;
    struct stat st {};
};
struct WriteFailure {
    int err;
    bool in_chmod;
};
std::expected<OwnFile, WriteFailure> write_own_file(const fs::path& base, std::string_view bytes,
                                                    mode_t mode) {
    OwnFile file;
    // 0600 until the text is complete and fchmod gives it its mode.
    auto name = make_unique_name(base, [&](const fs::path& n) {
        int fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        file.fd = Fd(fd);
        return 0;
    });
    if (!name) return std::unexpected(WriteFailure{name.error(), false});
    file.name = *name;
    auto fail = [&](bool in_chmod) {
        const int err = errno;
        file.fd.reset();
        ::unlink(file.name.c_str());
        return std::unexpected(WriteFailure{err, in_chmod});
    };
    if (::fstat(file.fd.get(), &file.st) != 0) return fail(false);
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(false);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(file.fd.get()) != 0) return fail(false);
    if (::fchmod(file.fd.get(), mode) != 0) return fail(true);
    return file;
}

// The file that was read: its descriptor, its status when it was opened, and its text.
struct Source {
    Fd fd;
    struct stat st {};
    std::string text;
};

// Does the target still hold what was read: the same file with the same text, or still no file?
bool target_still_holds(const fs::path& path, const std::optional<Source>& source) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT && !source;
    if (!source || !same_node(now, source->st)) return false;
    auto text = read_from_start(source->fd.get());
    return text && *text == source->text;
}

bool is_blank(std::string_view text) { return agents::trim_unicode_space(text).empty(); }

// Does `backup` hold text other than white space? Read without following a link or blocking.
bool backup_holds_something(const fs::path& backup) {
    Fd fd(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto text = read_from_start(fd.get());
    return text && !is_blank(*text);
}

enum class BackedUp { Yes, TargetChanged };

// Makes `backup` a second name of the file that was read, so whatever another writer still puts
// into that file after the swap ends up in the backup; a copy where the file system refuses the
// link. An empty old text keeps a backup that holds something.
std::expected<BackedUp, AgentError> back_up(const fs::path& path, const fs::path& backup,
                                            const Source& source, const std::string& shown) {
    if (struct stat bst{}; ::lstat(backup.c_str(), &bst) == 0) {
        if (!S_ISREG(bst.st_mode) && !S_ISLNK(bst.st_mode))
            return std::unexpected(not_regular_refusal(backup));
        if (same_node(bst, source.st)) return BackedUp::Yes;
    }
    if (is_blank(source.text) && backup_holds_something(backup)) return BackedUp::Yes;

    const fs::path staging = with_extension_replaced(path, "json.quarnvale-bak");
    auto linked = make_unique_name(staging, [&](const fs::path& n) {
        return ::link(path.c_str(), n.c_str()) == 0 ? 0 : errno;
    });
    if (linked) {
        struct stat lst {};
        if (::lstat(linked->c_str(), &lst) != 0 || !same_node(lst, source.st)) {
            // Another file took the target's name since it was read.
            if (::lstat(linked->c_str(), &lst) == 0) remove_if_node(*linked, lst);
            return BackedUp::TargetChanged;
        }
        if (::rename(linked->c_str(), backup.c_str()) != 0) {
            const int err = errno;
            remove_if_node(*linked, source.st);
            return std::unexpected(io_error("backing up", shown, err));
        }
        // A rename between two names of one file leaves both.
        remove_if_node(*linked, source.st);
        return BackedUp::Yes;
    }
    if (linked.error() == ENOENT) return BackedUp::TargetChanged;
    if (linked.error() != EPERM && linked.error() != EMLINK && linked.error() != EXDEV &&
        linked.error() != EOPNOTSUPP && linked.error() != ENOSYS) {
        return std::unexpected(io_error("backing up", shown, linked.error()));
    }
    auto copy = write_own_file(staging, source.text, source.st.st_mode & 0777);
    if (!copy) return std::unexpected(io_error("backing up", shown, copy.error().err));
    if (::rename(copy->name.c_str(), backup.c_str()) != 0) {
        const int err = errno;
        remove_if_node(copy->name, copy->st);
        return std::unexpected(io_error("backing up", shown, err));
    }
    return BackedUp::Yes;
}

bool no_such_rename_flag(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

enum class Swap { Done, TargetChanged };

// Puts `own` in the target's place, but only over what was read: over no file with
// RENAME_NOREPLACE, else by exchanging the two names and putting back what came out when it is
// not the file that was read with its text. File systems without these renames get a plain one.
std::expected<Swap, AgentError> swap_in(const fs::path& path, OwnFile& own,
                                        const std::optional<Source>& source,
                                        const std::string& shown) {
    const unsigned flag = source ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, own.name.c_str(), AT_FDCWD, path.c_str(), flag) != 0) {
        const int err = errno;
        if (err == EEXIST || (err == ENOENT && source)) return Swap::TargetChanged;
        if (!no_such_rename_flag(err)) return std::unexpected(io_error("replacing", shown, err));
        if (::rename(own.name.c_str(), path.c_str()) != 0)
            return std::unexpected(io_error("replacing", shown, errno));
        return Swap::Done;
    }
    if (!source) return Swap::Done;

    // `own.name` now holds what stood at the target.
    struct stat out {};
    const bool is_source = ::lstat(own.name.c_str(), &out) == 0 && same_node(out, source->st);
    if (is_source) {
        auto text = read_from_start(source->fd.get());
        if (text && *text == source->text) {
            remove_if_node(own.name, source->st);
            return Swap::Done;
        }
    }
    // Another writer got in between the check and the exchange: give it its file back.
    struct stat at_target {};
    if (::lstat(path.c_str(), &at_target) == 0 && same_node(at_target, own.st) &&
        ::renameat2(AT_FDCWD, own.name.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        remove_if_node(own.name, own.st);
        return Swap::TargetChanged;
    }
    // A third writer replaced ours already; what came out stays where it is.
    if (is_source) {
        remove_if_node(own.name, source->st);
        return Swap::TargetChanged;
    }
    return std::unexpected(AgentError::message(
        shown +
        " was changed by another program while Quarnvale replaced it; the file it held "
        "then is " +
        agents::path_text(own.name)));
}

}  // namespace

fs::path with_extension_replaced(const fs::path& path, std::string_view ext) {
    std::string name = path.filename().native();
    size_t dot = name.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    return path.parent_path() / (stem + "." + std::string(ext));
}

std::expected<void, AgentError> rewrite_file(const fs::path& path, const DeriveText& derive) {
    const std::string shown = agents::path_text(path);
    const fs::path backup = with_extension_replaced(path, "json.bak");
    std::lock_guard serial(path_lock(path));

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // What stands at the path, looked at without opening it.
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) == 0) {
            if (S_ISLNK(lst.st_mode)) return std::unexpected(symlink_refusal(shown));
            if (S_ISDIR(lst.st_mode)) return std::unexpected(io_error("reading", shown, EISDIR));
            if (!S_ISREG(lst.st_mode)) return std::unexpected(not_regular_refusal(path));
        }

        // Read it. O_NOFOLLOW and O_NONBLOCK: something swapped in since is refused, not waited on.
        std::optional<Source> source;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            source.emplace();
            source->fd = Fd(fd);
            if (::fstat(fd, &source->st) != 0)
                return std::unexpected(io_error("reading", shown, errno));
            if (S_ISDIR(source->st.st_mode))
                return std::unexpected(io_error("reading", shown, EISDIR));
            if (!S_ISREG(source->st.st_mode)) return std::unexpected(not_regular_refusal(path));
            auto text = read_from_start(fd);
            if (!text) return std::unexpected(io_error("reading", shown, text.error()));
            source->text = std::move(*text);
        } else if (errno == ELOOP) {
            return std::unexpected(symlink_refusal(shown));
        } else if (errno != ENOENT) {
            return std::unexpected(io_error("reading", shown, errno));
        }

        std::optional<std::string> old_text;
        if (source) old_text = source->text;
        auto derived = derive(old_text);
        if (!derived) return std::unexpected(derived.error());
        if (!*derived) return {};

        if (auto made = make_parent(path.parent_path()); !made) {
            return std::unexpected(io_error("making the directory of", shown, made.error()));
        }
        // Nothing is written while something that is not a regular file holds the backup's name.
        if (struct stat bst{}; source && ::lstat(backup.c_str(), &bst) == 0 &&
                               !S_ISREG(bst.st_mode) && !S_ISLNK(bst.st_mode)) {
            return std::unexpected(not_regular_refusal(backup));
        }

        const mode_t mode = source ? (source->st.st_mode & 07777) : (0666 & ~current_umask());
        auto own =
            write_own_file(with_extension_replaced(path, "json.quarnvale-tmp"), **derived, mode);
        if (!own) {
            return std::unexpected(io_error(
                own.error().in_chmod ? "keeping the mode of" : "writing", shown, own.error().err));
        }
        if (!target_still_holds(path, source)) {
            remove_if_node(own->name, own->st);
            continue;
        }
        // The backup last of all before the swap: a try that gives up leaves it as it was.
        if (source) {
            auto backed = back_up(path, backup, *source, shown);
            if (!backed || *backed == BackedUp::TargetChanged) remove_if_node(own->name, own->st);
            if (!backed) return std::unexpected(backed.error());
            if (*backed == BackedUp::TargetChanged) continue;
        }
        auto swapped = swap_in(path, *own, source, shown);
        if (!swapped || *swapped == Swap::TargetChanged) remove_if_node(own->name, own->st);
        if (!swapped) return std::unexpected(swapped.error());
        if (*swapped == Swap::TargetChanged) continue;

        // Make the rename itself durable; a failure here changes nothing that was promised.
        fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
        if (Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd.get() >= 0) {
            ::fsync(dfd.get());
        }
        return {};
    }
    return std::unexpected(AgentError::message(
        shown + " kept changing while Quarnvale rewrote it; it was left as it is, try again"));
}

}  // namespace qv
