// A program this process starts gets only the descriptors handed to it on purpose, whenever it is
// started: the web engine starts its page and network processes at moments of its own choosing (a
// page's crash, a network process that ended, a first run's storage), and files that libraries
// open on any thread without close-on-exec (the engine's memory monitor, its random device) or
// that we inherited would reach every one of them.
//
// Covered: every call of posix_spawn, posix_spawnp, popen (and pclose), system and wordexp in
// this process, ours and the shared libraries' (GLib, which the engine launches through, uses
// posix_spawn where it can and fork otherwise), and every fork. This executable defines those
// functions, the loader binds the libraries' calls to them (they are exported: see qvspawn in
// CMakeLists.txt), and in each the child closes what it was not handed itself, once it exists: a
// file another thread opens at any moment before that is not in it, however long the spawn's
// set-up takes (a sanitizer runtime's own definition runs in it too).
// - posix_spawn, posix_spawnp: the C library's (or a sanitizer runtime's that calls it in turn)
//   with the caller's file actions followed by a close of every descriptor from 3 up that they do
//   not hand over (the target of a dup2 or an open).
// - popen, pclose, system: our own, on that posix_spawn; the C library's start their children
//   with its internal spawn, which never passes through posix_spawn.
// - wordexp: a command substitution is expanded in a forked child, which has one thread.
// - fork: the child marks every descriptor from 3 up close-on-exec at once (a pthread_atfork
//   handler), before its caller's dup2s; it has one thread, so nothing opens one after that.
//
// Not covered: a child made by vfork, clone or _Fork directly (they run no fork handlers) that
// execs without closing what it should not pass on, and spawn functions a later C library adds
// (pidfd_spawn). None of the libraries the program links names them today.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/descriptors.h"

extern char** environ;

namespace {

// The definition of `name` that follows this executable's own.
template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// ---- posix_spawn ------------------------------------------------------------------------------

// One file action as the C library records it (its spawn_int.h). Read only to copy a caller's
// actions, and only once actions made through the public calls read back as they were made.
struct FileAction {
    enum Kind : int { Close, Dup2, Open, Chdir, Fchdir, Closefrom, Tcsetpgrp } kind;
    union {
        struct {
            int fd;
        } close;
        struct {
            int fd, newfd;
        } dup2;
        struct {
            int fd;
            char* path;
            int oflag;
            mode_t mode;
        } open;
        struct {
            char* path;
        } chdir;
        struct {
            int fd;
        } fchdir;
        struct {
            int from;
        } closefrom;
        struct {
            int fd;
        } tcsetpgrp;
    } a;
};

std::span<const FileAction> recorded(const posix_spawn_file_actions_t& actions) {
    if (actions.__used <= 0) return {};
    return {reinterpret_cast<const FileAction*>(actions.__actions),
            static_cast<size_t>(actions.__used)};
}

bool records_readable() {
    static const bool readable = [] {
        posix_spawn_file_actions_t made;
        ::posix_spawn_file_actions_init(&made);
        char path[] = "/";
        const bool added =
            ::posix_spawn_file_actions_addclose(&made, 3) == 0 &&
            ::posix_spawn_file_actions_adddup2(&made, 4, 5) == 0 &&
            ::posix_spawn_file_actions_addopen(&made, 6, path, O_RDONLY, 0640) == 0 &&
            ::posix_spawn_file_actions_addchdir_np(&made, path) == 0 &&
            ::posix_spawn_file_actions_addfchdir_np(&made, 7) == 0 &&
            ::posix_spawn_file_actions_addclosefrom_np(&made, 8) == 0 &&
            ::posix_spawn_file_actions_addtcsetpgrp_np(&made, 9) == 0;
        const auto r = recorded(made);
        const bool same = added && r.size() == 7 && r[0].kind == FileAction::Close &&
                          r[0].a.close.fd == 3 && r[1].kind == FileAction::Dup2 &&
                          r[1].a.dup2.fd == 4 && r[1].a.dup2.newfd == 5 &&
                          r[2].kind == FileAction::Open && r[2].a.open.fd == 6 &&
                          std::string(r[2].a.open.path) == path && r[2].a.open.oflag == O_RDONLY &&
                          r[2].a.open.mode == 0640 && r[3].kind == FileAction::Chdir &&
                          std::string(r[3].a.chdir.path) == path &&
                          r[4].kind == FileAction::Fchdir && r[4].a.fchdir.fd == 7 &&
                          r[5].kind == FileAction::Closefrom && r[5].a.closefrom.from == 8 &&
                          r[6].kind == FileAction::Tcsetpgrp && r[6].a.tcsetpgrp.fd == 9;
        ::posix_spawn_file_actions_destroy(&made);
        return same;
    }();
    return readable;
}

constexpr int kUnreadable = -1;

// Adds `theirs` (none: no actions) to `ours`, then a close of every descriptor from 3 up that they
// do not hand over. 0, an error number, or kUnreadable for an action of a kind not known here.
int add_closing(const posix_spawn_file_actions_t* theirs, posix_spawn_file_actions_t& ours) {
    std::vector<int> kept;
    for (const FileAction& f : theirs ? recorded(*theirs) : std::span<const FileAction>()) {
        int rc = 0;
        switch (f.kind) {
            case FileAction::Close:
                rc = ::posix_spawn_file_actions_addclose(&ours, f.a.close.fd);
                break;
            case FileAction::Dup2:
                rc = ::posix_spawn_file_actions_adddup2(&ours, f.a.dup2.fd, f.a.dup2.newfd);
                kept.push_back(f.a.dup2.newfd);
                break;
            case FileAction::Open:
                rc = ::posix_spawn_file_actions_addopen(&ours, f.a.open.fd, f.a.open.path,
                                                        f.a.open.oflag, f.a.open.mode);
                kept.push_back(f.a.open.fd);
                break;
            case FileAction::Chdir:
                rc = ::posix_spawn_file_actions_addchdir_np(&ours, f.a.chdir.path);
                break;
            case FileAction::Fchdir:
                rc = ::posix_spawn_file_actions_addfchdir_np(&ours, f.a.fchdir.fd);
                break;
            case FileAction::Closefrom:
                rc = ::posix_spawn_file_actions_addclosefrom_np(&ours, f.a.closefrom.from);
                break;
            case FileAction::Tcsetpgrp:
                rc = ::posix_spawn_file_actions_addtcsetpgrp_np(&ours, f.a.tcsetpgrp.fd);
                break;
            default:
                return kUnreadable;
        }
        if (rc != 0) return rc;
    }
    // The gaps below the highest one handed over one by one (a close of a number that is not
    // open is no error), everything above it at once.
    std::sort(kept.begin(), kept.end());
    const int highest = kept.empty() ? 2 : std::max(2, kept.back());
    for (int fd = 3; fd < highest; ++fd) {
        if (std::binary_search(kept.begin(), kept.end(), fd)) continue;
        if (int rc = ::posix_spawn_file_actions_addclose(&ours, fd); rc != 0) return rc;
    }
    return ::posix_spawn_file_actions_addclosefrom_np(&ours, highest + 1);
}

using Spawn = int(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                  char* const*, char* const*);

int spawn_closing(Spawn* next, pid_t* pid, const char* file,
                  const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
                  char* const* argv, char* const* envp) {
    if (!next) return ENOSYS;
    posix_spawn_file_actions_t ours;
    ::posix_spawn_file_actions_init(&ours);
    int rc = records_readable() ? add_closing(actions, ours) : kUnreadable;
    if (rc == 0) {
        rc = next(pid, file, &ours, attributes, argv, envp);
    } else if (rc == kUnreadable) {
        // Actions of another C library: marked here, so only a file opened meanwhile gets through.
        qv::set_cloexec_from(3);
        rc = next(pid, file, actions, attributes, argv, envp);
    }
    ::posix_spawn_file_actions_destroy(&ours);
    return rc;
}

// ---- popen, pclose, system ----------------------------------------------------------------------

// A shell running `command`, started through this file's posix_spawn.
int spawn_shell(pid_t& pid, const char* command, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes) {
    const char* argv[] = {"sh", "-c", "--", command, nullptr};
    return ::posix_spawn(&pid, "/bin/sh", actions, attributes, const_cast<char* const*>(argv),
                         environ);
}

// The wait status of `pid` once it ends, or -1.
int reaped(pid_t pid) {
    int status = 0, r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r == pid ? status : -1;
}

// The streams popen gave and the children behind them. Never destroyed: a pclose may come late.
struct Piped {
    std::mutex lock;
    std::vector<std::pair<FILE*, pid_t>> children;
};
Piped& piped() {
    static auto* const p = new Piped;
    return *p;
}

// While a system() runs, its caller ignores SIGINT and SIGQUIT; the first of concurrent calls
// sets that up and the last puts back what was there.
struct Interrupts {
    std::mutex lock;
    int running = 0;
    struct sigaction intr {
    }, quit{};
};

// ---- wordexp ---------------------------------------------------------------------------------

using Wordexp = int(const char*, wordexp_t*, int);

struct Expanded {
    int error = 0;
    std::vector<std::string> words;
};

bool write_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// `words` expanded by `next` in a forked child, which has one thread (and marks its descriptors
// at once), so the shells it starts for command substitutions get nothing another thread opened.
std::optional<Expanded> expand_in_child(Wordexp* next, const char* words, int flags) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        wordexp_t found{};
        const int error = next(words, &found, flags);
        std::string out(reinterpret_cast<const char*>(&error), sizeof error);
        for (size_t i = 0; error == 0 && i < found.we_wordc; ++i) {
            const std::string word = found.we_wordv[i];
            const size_t length = word.size();
            out.append(reinterpret_cast<const char*>(&length), sizeof length).append(word);
        }
        ::_exit(write_all(channel[1], out) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string in;
    char buf[4096];
    for (ssize_t n; pid > 0 && (n = ::read(channel[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        in.append(buf, static_cast<size_t>(n));
    }
    ::close(channel[0]);
    if (pid < 0 || reaped(pid) != 0 || in.size() < sizeof(int)) return std::nullopt;
    Expanded expanded;
    in.copy(reinterpret_cast<char*>(&expanded.error), sizeof(int));
    for (size_t at = sizeof(int), length = 0; at < in.size(); at += length) {
        if (in.size() - at < sizeof length) return std::nullopt;
        in.copy(reinterpret_cast<char*>(&length), sizeof length, at);
        at += sizeof length;
        if (in.size() - at < length) return std::nullopt;
        expanded.words.push_back(in.substr(at, length));
    }
    return expanded;
}

[[gnu::constructor]] void mark_in_forked_children() {
    ::pthread_atfork(nullptr, nullptr, [] { qv::set_cloexec_from(3); });
}

}  // namespace

extern "C" {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    static auto* const next = next_definition<Spawn>("posix_spawn");
    return spawn_closing(next, pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    static auto* const next = next_definition<Spawn>("posix_spawnp");
    return spawn_closing(next, pid, file, actions, attributes, argv, envp);
}

// As the C library's: mode "r" or "w", "e" for a stream closed on exec; the shell gets our end's
// other side as its standard output or input.
FILE* popen(const char* command, const char* mode) {
    bool read = false, write = false, cloexec = false, known = true;
    for (const char* m = mode; *m; ++m) {
        read = read || *m == 'r';
        write = write || *m == 'w';
        cloexec = cloexec || *m == 'e';
        known = known && (*m == 'r' || *m == 'w' || *m == 'e');
    }
    if (!known || read == write) {
        errno = EINVAL;
        return nullptr;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    const int ours = read ? ends[0] : ends[1], theirs = read ? ends[1] : ends[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Onto itself too (a standard stream that was closed): that clears its close-on-exec.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, theirs, read ? 1 : 0);
    pid_t pid = -1;
    if (rc == 0) rc = spawn_shell(pid, command, &actions, nullptr);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(theirs);
    FILE* file = nullptr;
    if (rc == 0 && (cloexec || ::fcntl(ours, F_SETFD, 0) == 0))
        file = ::fdopen(ours, read ? "r" : "w");
    if (!file) {
        const int error = rc != 0 ? rc : errno;
        ::close(ours);
        if (rc == 0) reaped(pid);
        errno = error;
        return nullptr;
    }
    std::lock_guard guard(piped().lock);
    piped().children.emplace_back(file, pid);
    return file;
}

int pclose(FILE* file) {
    pid_t pid = -1;
    {
        std::lock_guard guard(piped().lock);
        auto& children = piped().children;
        auto it = std::find_if(children.begin(), children.end(),
                               [file](const auto& c) { return c.first == file; });
        if (it != children.end()) {
            pid = it->second;
            children.erase(it);
        }
    }
    if (pid < 0) {
        static auto* const next = next_definition<decltype(pclose)>("pclose");
        if (next) return next(file);
        errno = ENOSYS;
        return -1;
    }
    ::fclose(file);
    return reaped(pid);
}

// As the C library's: the shell's wait status, that of a shell ending with 127 when none could be
// started, or -1; no command asks whether a shell can be started.
int system(const char* command) {
    if (!command) return system("exit 0") == 0;
    static auto* const interrupts = new Interrupts;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t reset, child, mask;
    sigemptyset(&reset);
    {
        std::lock_guard guard(interrupts->lock);
        if (interrupts->running++ == 0) {
            ::sigaction(SIGINT, &ignore, &interrupts->intr);
            ::sigaction(SIGQUIT, &ignore, &interrupts->quit);
        }
        if (interrupts->intr.sa_handler != SIG_IGN) sigaddset(&reset, SIGINT);
        if (interrupts->quit.sa_handler != SIG_IGN) sigaddset(&reset, SIGQUIT);
    }
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &child, &mask);

    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawnattr_setsigdefault(&attributes, &reset);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int status =
        spawn_shell(pid, command, nullptr, &attributes) == 0 ? reaped(pid) : W_EXITCODE(127, 0);
    ::posix_spawnattr_destroy(&attributes);

    {
        std::lock_guard guard(interrupts->lock);
        if (--interrupts->running == 0) {
            ::sigaction(SIGINT, &interrupts->intr, nullptr);
            ::sigaction(SIGQUIT, &interrupts->quit, nullptr);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return status;
}

// The C library's for text without command substitutions; text with one is expanded in a forked
// child, and its words are then given back to the C library's, quoted, for the caller's flags.
int wordexp(const char* words, wordexp_t* result, int flags) {
    static auto* const next = next_definition<Wordexp>("wordexp");
    if (!next) {
        errno = ENOSYS;
        return WRDE_NOSPACE;
    }
    const int own_flags = flags & (WRDE_SHOWERR | WRDE_UNDEF);
    // Tried on words of its own: after an error the C library's puts back what the caller's held,
    // which it may have moved while appending.
    wordexp_t tried{};
    const int without_commands = next(words, &tried, own_flags | WRDE_NOCMD);
    ::wordfree(&tried);
    if ((flags & WRDE_NOCMD) || without_commands != WRDE_CMDSUB)
        return next(words, result, flags | WRDE_NOCMD);
    const auto expanded = expand_in_child(next, words, own_flags);
    if (!expanded) return WRDE_NOSPACE;
    if (expanded->error != 0) return expanded->error;
    std::string quoted;
    for (const auto& word : expanded->words) {
        quoted += '\'';
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        quoted += "' ";
    }
    return next(quoted.c_str(), result, flags | WRDE_NOCMD);
}

}  // extern "C"
