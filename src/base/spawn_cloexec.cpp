// A program this process starts gets only the descriptors handed to it on purpose, whenever it is
// started: the web engine starts its page and network processes at moments of its own choosing (a
// page's crash, a network process that ended, a first run's storage), and files that libraries
// open on any thread without close-on-exec (the engine's memory monitor, its random device) or
// that we inherited would reach every one of them.
//
// Covered: every call of posix_spawn, posix_spawnp, popen (and pclose) and system in this
// process, ours and the shared libraries' (GLib, which the engine launches through, uses
// posix_spawn where it can and fork otherwise; the sound library and the GL driver a window loads
// call popen and system), and every fork. This executable defines those functions, the loader
// binds the libraries' calls to them (a program's definition of a C library function is
// exported), and in each the child closes what it was not handed itself, once it exists: a file
// another thread opens at any moment before that is not in it, however long the spawn's set-up
// takes (a sanitizer runtime's own definition runs in it too).
// - posix_spawn, posix_spawnp: the C library's (or a sanitizer runtime's that calls it in turn)
//   with the caller's file actions followed by actions that close every descriptor from 3 up that
//   they do not hand over (the target of a dup2 or an open).
// - popen, pclose, system: our own, on that posix_spawn; the C library's start their children
//   with its internal spawn, which never passes through posix_spawn.
// - fork: the child marks every descriptor from 3 up close-on-exec at once (a pthread_atfork
//   handler), before its caller's dup2s; it has one thread, so nothing opens one after that.
//
// Not covered: wordexp (its command substitutions), a child made by vfork, clone or _Fork
// directly (they run no fork handlers) that execs without closing what it should not pass on, and
// spawn functions a later C library adds (pidfd_spawn). No library the program loads calls them
// today; the spawn binding check of every program (tests/checks/spawn_bindings.cmake) and the
// window's descriptor test fail by name once one does.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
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

// Adds `theirs` (none: no actions) to `ours`, then actions that close every descriptor from 3 up
// that they do not hand over. 0, an error number, or kUnreadable for an action of a kind not known
// here.
int add_closing(const posix_spawn_file_actions_t* theirs, posix_spawn_file_actions_t& ours) {
    std::vector<int> kept;  // from 3 up, open in the child once the caller's actions have run
    auto keep = [&kept](int fd, bool open) {
        std::erase(kept, fd);
        if (open && fd > 2) kept.push_back(fd);
    };
    for (const FileAction& f : theirs ? recorded(*theirs) : std::span<const FileAction>()) {
        int rc = 0;
        switch (f.kind) {
            case FileAction::Close:
                rc = ::posix_spawn_file_actions_addclose(&ours, f.a.close.fd);
                keep(f.a.close.fd, false);
                break;
            case FileAction::Dup2:
                rc = ::posix_spawn_file_actions_adddup2(&ours, f.a.dup2.fd, f.a.dup2.newfd);
                keep(f.a.dup2.newfd, true);
                break;
            case FileAction::Open:
                // With O_CLOEXEC too: the C library's moves what it opened onto the number with
                // a dup2, which clears the flag, unless it was the lowest free one.
                rc = ::posix_spawn_file_actions_addopen(&ours, f.a.open.fd, f.a.open.path,
                                                        f.a.open.oflag, f.a.open.mode);
                keep(f.a.open.fd, true);
                break;
            case FileAction::Chdir:
                rc = ::posix_spawn_file_actions_addchdir_np(&ours, f.a.chdir.path);
                break;
            case FileAction::Fchdir:
                rc = ::posix_spawn_file_actions_addfchdir_np(&ours, f.a.fchdir.fd);
                break;
            case FileAction::Closefrom:
                rc = ::posix_spawn_file_actions_addclosefrom_np(&ours, f.a.closefrom.from);
                std::erase_if(kept, [&f](int fd) { return fd >= f.a.closefrom.from; });
                break;
            case FileAction::Tcsetpgrp:
                rc = ::posix_spawn_file_actions_addtcsetpgrp_np(&ours, f.a.tcsetpgrp.fd);
                break;
            default:
                return kUnreadable;
        }
        if (rc != 0) return rc;
    }
    // Those kept are moved down onto 3, 4, ... in order, everything above them is closed at once,
    // and each is moved back (descending, so none lands on a copy still to be moved), the copies
    // that are not kept themselves closed: actions as many as the descriptors handed over,
    // whatever their numbers, and nothing left open between them.
    std::sort(kept.begin(), kept.end());
    const int count = static_cast<int>(kept.size());
    auto slot = [](int i) { return 3 + i; };
    for (int i = 0; i < count; ++i)
        if (slot(i) != kept[i])
            if (int rc = ::posix_spawn_file_actions_adddup2(&ours, kept[i], slot(i)); rc != 0)
                return rc;
    const int limit = ::getdtablesize();
    if (slot(count) < limit) {
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&ours, slot(count)); rc != 0)
            return rc;
    } else {
        // Every number the limit allows is handed over: only one opened before the limit was
        // lowered can be above, and none can be opened there now.
        qv::set_cloexec_from(limit);
    }
    for (int i = count - 1; i >= 0; --i)
        if (slot(i) != kept[i])
            if (int rc = ::posix_spawn_file_actions_adddup2(&ours, slot(i), kept[i]); rc != 0)
                return rc;
    for (int i = 0; i < count; ++i)
        if (!std::binary_search(kept.begin(), kept.end(), slot(i)))
            if (int rc = ::posix_spawn_file_actions_addclose(&ours, slot(i)); rc != 0) return rc;
    return 0;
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
        static std::once_flag said;
        std::call_once(said, [] {
            static const char text[] =
                "spawn: file actions of a kind this program does not read; descriptors are "
                "marked close-on-exec before each spawn instead, and a file another thread opens "
                "meanwhile may reach the child\n";
            [[maybe_unused]] auto n = ::write(2, text, sizeof text - 1);
        });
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

// The wait status of `pid` once it ends, or -1. The wait is a cancellation point.
int reaped(pid_t pid) {
    int status = 0, r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r == pid ? status : -1;
}

// The same with the calling thread's cancellation held off: a thread cancelled meanwhile still
// reaps the child first.
int reaped_whole(pid_t pid) {
    int state;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    const int status = reaped(pid);
    ::pthread_setcancelstate(state, nullptr);
    return status;
}

// A stream popen gave, the shell behind it, and our end of its pipe: the number the stream holds
// and the pipe that was there. A stream closed with fclose instead of pclose holds it no more,
// and the C library may give its FILE to the next stream it opens.
struct Stream {
    FILE* file;
    pid_t shell;
    int fd;
    dev_t dev;
    ino_t ino;

    bool closed_elsewhere() const {
        struct stat now {};
        return ::fstat(fd, &now) != 0 || now.st_dev != dev || now.st_ino != ino;
    }
};

// The streams popen gave that pclose has not taken. Never destroyed: a pclose may come late.
struct Piped {
    std::mutex lock;
    std::vector<Stream> streams;

    // Takes out the streams closed with fclose, and any that held `reused` (a FILE the C library
    // has just given again), and returns their shells, for the caller to reap as the C library's
    // fclose would have: the next popen or pclose does. With the lock held.
    std::vector<pid_t> take_closed(FILE* reused = nullptr) {
        std::vector<pid_t> shells;
        std::erase_if(streams, [&](const Stream& s) {
            const bool gone = s.file == reused || s.closed_elsewhere();
            if (gone) shells.push_back(s.shell);
            return gone;
        });
        return shells;
    }
};
Piped& piped() {
    static auto* const p = new Piped;
    return *p;
}

// While a system() runs, the process ignores SIGINT and SIGQUIT (the first of concurrent calls
// sets that up, the last puts back what was there) and the calling thread blocks SIGCHLD. Put back
// however the call ends, a cancellation of its thread while it waits included, which ends and
// reaps the shell first.
class SystemCall {
  public:
    SystemCall() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigemptyset(&reset);
        {
            std::lock_guard guard(shared().lock);
            if (shared().running++ == 0) {
                ::sigaction(SIGINT, &ignore, &shared().intr);
                ::sigaction(SIGQUIT, &ignore, &shared().quit);
            }
            if (shared().intr.sa_handler != SIG_IGN) sigaddset(&reset, SIGINT);
            if (shared().quit.sa_handler != SIG_IGN) sigaddset(&reset, SIGQUIT);
        }
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child, &mask);
    }
    ~SystemCall() {
        if (shell > 0) {
            ::kill(shell, SIGKILL);
            reaped_whole(shell);
        }
        {
            std::lock_guard guard(shared().lock);
            if (--shared().running == 0) {
                ::sigaction(SIGINT, &shared().intr, nullptr);
                ::sigaction(SIGQUIT, &shared().quit, nullptr);
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    SystemCall(const SystemCall&) = delete;
    SystemCall& operator=(const SystemCall&) = delete;

    sigset_t mask;     // the caller's, and the shell's
    sigset_t reset;    // SIGINT and SIGQUIT unless the caller ignored them: default in the shell
    pid_t shell = -1;  // while it is waited for

  private:
    struct Shared {
        std::mutex lock;
        int running = 0;
        struct sigaction intr {
        }, quit{};
    };
    static Shared& shared() {
        static auto* const s = new Shared;
        return *s;
    }
};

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
// other side as its standard output or input, and none of the streams popen gave earlier.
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
    const int standard = read ? 1 : 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Onto itself too (a standard stream that was closed): that clears its close-on-exec.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, theirs, standard);
    pid_t pid = -1;
    FILE* file = nullptr;
    std::vector<pid_t> left;
    {
        // Held until the new stream is listed, so that every shell started meanwhile closes it.
        std::lock_guard guard(piped().lock);
        left = piped().take_closed();
        // An earlier stream may be on a standard descriptor; those above are closed anyway.
        for (const Stream& s : piped().streams)
            if (rc == 0 && s.fd != standard)
                rc = ::posix_spawn_file_actions_addclose(&actions, s.fd);
        if (rc == 0) rc = spawn_shell(pid, command, &actions, nullptr);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(theirs);
        struct stat pipe {};
        if (rc == 0 && (cloexec || ::fcntl(ours, F_SETFD, 0) == 0) && ::fstat(ours, &pipe) == 0)
            file = ::fdopen(ours, read ? "r" : "w");
        if (file) {
            const auto reused = piped().take_closed(file);
            left.insert(left.end(), reused.begin(), reused.end());
            piped().streams.push_back({file, pid, ours, pipe.st_dev, pipe.st_ino});
        }
    }
    for (pid_t shell : left) reaped_whole(shell);
    if (!file) {
        const int error = rc != 0 ? rc : errno;
        ::close(ours);
        if (rc == 0) reaped_whole(pid);
        errno = error;
    }
    return file;
}

int pclose(FILE* file) {
    pid_t pid = -1;
    std::vector<pid_t> left;
    {
        std::lock_guard guard(piped().lock);
        auto& streams = piped().streams;
        auto it = std::find_if(streams.begin(), streams.end(),
                               [file](const Stream& s) { return s.file == file; });
        if (it != streams.end()) {
            pid = it->shell;
            streams.erase(it);
        }
        left = piped().take_closed();
    }
    for (pid_t shell : left) reaped_whole(shell);
    if (pid < 0) {
        static auto* const next = next_definition<decltype(pclose)>("pclose");
        if (next) return next(file);
        errno = ENOSYS;
        return -1;
    }
    ::fclose(file);
    return reaped_whole(pid);
}

// As the C library's: the shell's wait status, that of a shell ending with 127 when none could be
// started, or -1; no command asks whether a shell can be started. A cancellation point.
int system(const char* command) {
    if (!command) return system("exit 0") == 0;
    SystemCall call;
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setsigmask(&attributes, &call.mask);
    ::posix_spawnattr_setsigdefault(&attributes, &call.reset);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = spawn_shell(pid, command, nullptr, &attributes);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) return W_EXITCODE(127, 0);
    call.shell = pid;
    const int status = reaped(pid);
    call.shell = -1;
    return status;
}

}  // extern "C"
