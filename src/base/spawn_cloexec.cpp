// A program this process starts gets only the descriptors handed to it on purpose, whenever it is
// started: the web engine starts its page and network processes at moments of its own choosing (a
// page's crash, a network process that ended, a first run's storage), and files that libraries
// open on any thread without close-on-exec (the engine's memory monitor, its random device) or
// that we inherited would reach every one of them.
//
// Covered: every call of posix_spawn, posix_spawnp, popen and system in this process, ours and
// the shared libraries' (GLib, which the engine launches through, uses posix_spawn where it can
// and fork otherwise; the sound library and the GL driver a window loads call popen and system),
// and every fork. This executable defines those functions, the loader binds the libraries' calls
// to them (a program's definition of a C library function is exported), and in each the child
// closes what it was not handed itself, once it exists: a file another thread opens at any moment
// before that is not in it, however long the spawn's set-up takes (a sanitizer runtime's own
// definition runs in it too).
// - posix_spawn, posix_spawnp: the C library's (or a sanitizer runtime's that calls it in turn)
//   with the caller's file actions followed by actions that close every descriptor from 3 up that
//   they do not hand over (the target of a dup2 or an open).
// - popen, system: our own, on that posix_spawn; the C library's start their children with its
//   internal spawn, which never passes through posix_spawn. A stream popen gave ends its shell
//   and gives its status when it is closed, by pclose or fclose alike.
// - fork: the child marks every descriptor from 3 up close-on-exec at once (a pthread_atfork
//   handler), before its caller's dup2s; it has one thread, so nothing opens one after that.
//
// Not covered: wordexp (its command substitutions), a child made by vfork, clone or _Fork
// directly (they run no fork handlers) that execs without closing what it should not pass on,
// spawn functions a later C library adds (pidfd_spawn), and a call bound elsewhere (a library
// opened with RTLD_DEEPBIND, or one that defines the function itself). What is checked, by name:
// - the spawn binding check (tests/checks/spawn_bindings.cmake), for each program and the
//   libraries it is linked with, loaded but not run: every call of the functions above is bound
//   to the program's, and none calls a way it does not cover;
// - the window's descriptor test, for every object a real window has loaded (the ones opened at
//   run time included): none calls a way the program does not cover. Where their calls of the
//   functions above are bound is not checked.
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

#include <algorithm>
#include <atomic>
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

// One file action as the C library records it (its spawn_int.h). Copied from a caller's actions
// into a list of ours, and the closing actions written the same way, only once actions made
// through the public calls read back as they were made: the public calls would ask for the
// descriptor limit on every action and refuse a number above it, where the spawn itself does not.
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

bool records_match() {
    posix_spawn_file_actions_t made;
    ::posix_spawn_file_actions_init(&made);
    char path[] = "/";
    const bool added = ::posix_spawn_file_actions_addclose(&made, 3) == 0 &&
                       ::posix_spawn_file_actions_adddup2(&made, 4, 5) == 0 &&
                       ::posix_spawn_file_actions_addopen(&made, 6, path, O_RDONLY, 0640) == 0 &&
                       ::posix_spawn_file_actions_addchdir_np(&made, path) == 0 &&
                       ::posix_spawn_file_actions_addfchdir_np(&made, 7) == 0 &&
                       ::posix_spawn_file_actions_addclosefrom_np(&made, 8) == 0 &&
                       ::posix_spawn_file_actions_addtcsetpgrp_np(&made, 9) == 0;
    const auto r = recorded(made);
    const bool same =
        added && r.size() == 7 && r[0].kind == FileAction::Close && r[0].a.close.fd == 3 &&
        r[1].kind == FileAction::Dup2 && r[1].a.dup2.fd == 4 && r[1].a.dup2.newfd == 5 &&
        r[2].kind == FileAction::Open && r[2].a.open.fd == 6 &&
        std::string(r[2].a.open.path) == path && r[2].a.open.oflag == O_RDONLY &&
        r[2].a.open.mode == 0640 && r[3].kind == FileAction::Chdir &&
        std::string(r[3].a.chdir.path) == path && r[4].kind == FileAction::Fchdir &&
        r[4].a.fchdir.fd == 7 && r[5].kind == FileAction::Closefrom && r[5].a.closefrom.from == 8 &&
        r[6].kind == FileAction::Tcsetpgrp && r[6].a.tcsetpgrp.fd == 9;
    ::posix_spawn_file_actions_destroy(&made);
    return same;
}

// Whether records_match(), worked out once. No lock and no guard of a function-local static: a
// fork meanwhile must not leave the child one held; threads that race each work it out.
std::atomic<int> readable{-1};
bool records_readable() {
    int known = readable.load(std::memory_order_relaxed);
    if (known < 0) readable.store(known = records_match(), std::memory_order_relaxed);
    return known == 1;
}

// `theirs` (none: no actions) followed by actions that close every descriptor from 3 up that
// they do not hand over, in `ours`; false for an action of a kind not known here. The caller's
// paths are not copied: they live until its spawn returns.
bool add_closing(const posix_spawn_file_actions_t* theirs, std::vector<FileAction>& ours) {
    std::vector<int> kept;  // from 3 up, open in the child once the caller's actions have run
    auto keep = [&kept](int fd, bool open) {
        std::erase(kept, fd);
        if (open && fd > 2) kept.push_back(fd);
    };
    for (const FileAction& f : theirs ? recorded(*theirs) : std::span<const FileAction>()) {
        switch (f.kind) {
            case FileAction::Close:
                keep(f.a.close.fd, false);
                break;
            case FileAction::Dup2:
                keep(f.a.dup2.newfd, true);
                break;
            case FileAction::Open:
                // Close-on-exec is asked for: the C library's hands it over all the same when it
                // had to move what it opened onto the number (a dup2 clears the flag).
                keep(f.a.open.fd, (f.a.open.oflag & O_CLOEXEC) == 0);
                break;
            case FileAction::Closefrom:
                std::erase_if(kept, [&f](int fd) { return fd >= f.a.closefrom.from; });
                break;
            case FileAction::Chdir:
            case FileAction::Fchdir:
            case FileAction::Tcsetpgrp:
                break;
            default:
                return false;
        }
        ours.push_back(f);
    }
    // Those kept are moved down onto 3, 4, ... in order, everything above them is closed at once,
    // and each is moved back (descending, so none lands on a copy still to be moved), the copies
    // that are not kept themselves closed: actions as many as the descriptors handed over,
    // whatever their numbers, and nothing left open between them. The closing from a number up
    // runs whatever the descriptor limit is now, when every number below it is handed over too.
    std::sort(kept.begin(), kept.end());
    const int count = static_cast<int>(kept.size());
    auto slot = [](int i) { return 3 + i; };
    auto dup2 = [&ours](int fd, int newfd) {
        FileAction f{FileAction::Dup2, {}};
        f.a.dup2 = {fd, newfd};
        ours.push_back(f);
    };
    for (int i = 0; i < count; ++i)
        if (slot(i) != kept[i]) dup2(kept[i], slot(i));
    FileAction from{FileAction::Closefrom, {}};
    from.a.closefrom.from = slot(count);
    ours.push_back(from);
    for (int i = count - 1; i >= 0; --i)
        if (slot(i) != kept[i]) dup2(slot(i), kept[i]);
    for (int i = 0; i < count; ++i) {
        if (std::binary_search(kept.begin(), kept.end(), slot(i))) continue;
        FileAction close{FileAction::Close, {}};
        close.a.close.fd = slot(i);
        ours.push_back(close);
    }
    return true;
}

using Spawn = int(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                  char* const*, char* const*);

int spawn_closing(Spawn* next, pid_t* pid, const char* file,
                  const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
                  char* const* argv, char* const* envp) {
    if (!next) return ENOSYS;
    std::vector<FileAction> list;
    if (records_readable() && add_closing(actions, list)) {
        // The C library's spawn only reads the list; it is ours to free.
        posix_spawn_file_actions_t ours{};
        ours.__allocated = ours.__used = static_cast<int>(list.size());
        ours.__actions = reinterpret_cast<decltype(ours.__actions)>(list.data());
        return next(pid, file, &ours, attributes, argv, envp);
    }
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
    return next(pid, file, actions, attributes, argv, envp);
}

// ---- popen, system --------------------------------------------------------------------------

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

// The state shared by popen and system calls on any thread. Held across no fork: the handlers
// below take both locks before one and let go of them after it, in the child too.
struct Shared {
    // The open streams' descriptors, which every later popen shell closes.
    std::mutex streams_lock;
    std::vector<int> streams;

    // While a system() runs, the process ignores SIGINT and SIGQUIT (the first of concurrent calls
    // sets that up, the last puts back what was there).
    std::mutex system_lock;
    int running = 0;
    struct sigaction intr {
    }, quit{};
};
// Set up before anything runs (constant initialization, no guard that a fork could leave held),
// and never destroyed: a stream may be closed, or a system() end, while the process exits.
union SharedHolder {
    Shared state;
    constexpr SharedHolder() : state() {}
    ~SharedHolder() {}
};
constinit SharedHolder holder;
Shared& shared() { return holder.state; }

// A stream popen gave: the shell behind it and our end of its pipe. Its functions are the
// stream's own, so the shell is waited for however the stream is closed.
struct Stream {
    pid_t shell;
    int fd;

    static ssize_t read(void* cookie, char* buffer, size_t size) {
        return ::read(static_cast<Stream*>(cookie)->fd, buffer, size);
    }
    static ssize_t write(void* cookie, const char* buffer, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(static_cast<Stream*>(cookie)->fd, buffer + done, size - done);
            if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }
    // A pipe: fails with ESPIPE, which the stream's flush expects of an unseekable file.
    static int seek(void* cookie, off64_t* offset, int whence) {
        const off64_t at = ::lseek64(static_cast<Stream*>(cookie)->fd, *offset, whence);
        if (at < 0) return -1;
        *offset = at;
        return 0;
    }
    // The shell's wait status, or -1 when our end could not be closed.
    static int close(void* cookie) {
        auto* stream = static_cast<Stream*>(cookie);
        {
            std::lock_guard guard(shared().streams_lock);
            std::erase(shared().streams, stream->fd);
        }
        const bool closed = ::close(stream->fd) == 0;
        const int status = reaped_whole(stream->shell);
        delete stream;
        return closed ? status : -1;
    }
};

// While a system() runs, the calling thread blocks SIGCHLD. Put back however the call ends, a
// cancellation of its thread while it waits included, which ends and reaps the shell first.
class SystemCall {
  public:
    SystemCall() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigemptyset(&reset);
        {
            Shared& s = shared();
            std::lock_guard guard(s.system_lock);
            if (s.running++ == 0) {
                ::sigaction(SIGINT, &ignore, &s.intr);
                ::sigaction(SIGQUIT, &ignore, &s.quit);
            }
            if (s.intr.sa_handler != SIG_IGN) sigaddset(&reset, SIGINT);
            if (s.quit.sa_handler != SIG_IGN) sigaddset(&reset, SIGQUIT);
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
            Shared& s = shared();
            std::lock_guard guard(s.system_lock);
            if (--s.running == 0) {
                ::sigaction(SIGINT, &s.intr, nullptr);
                ::sigaction(SIGQUIT, &s.quit, nullptr);
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
    SystemCall(const SystemCall&) = delete;
    SystemCall& operator=(const SystemCall&) = delete;

    sigset_t mask;     // the caller's, and the shell's
    sigset_t reset;    // SIGINT and SIGQUIT unless the caller ignored them: default in the shell
    pid_t shell = -1;  // while it is waited for
};

// The definition of `name` that follows this executable's own, kept in `slot` once looked up.
// Threads that race each look it up; a fork meanwhile leaves no lock held.
Spawn* next_spawn(std::atomic<Spawn*>& slot, const char* name) {
    Spawn* next = slot.load(std::memory_order_relaxed);
    if (!next) slot.store(next = next_definition<Spawn>(name), std::memory_order_relaxed);
    return next;
}
std::atomic<Spawn*> c_library_spawn{nullptr}, c_library_spawnp{nullptr};

[[gnu::constructor]] void hold_nothing_across_fork() {
    ::pthread_atfork(
        [] {
            shared().streams_lock.lock();
            shared().system_lock.lock();
        },
        [] {
            shared().system_lock.unlock();
            shared().streams_lock.unlock();
        },
        [] {
            // Every descriptor marked at once, before the caller's dup2s; the child has one
            // thread, so nothing opens one after that.
            qv::set_cloexec_from(3);
            Shared& s = shared();
            // No system() runs in the child: its caller's SIGINT and SIGQUIT are back.
            if (s.running > 0) {
                ::sigaction(SIGINT, &s.intr, nullptr);
                ::sigaction(SIGQUIT, &s.quit, nullptr);
                s.running = 0;
            }
            s.system_lock.unlock();
            s.streams_lock.unlock();
        });
}

}  // namespace

extern "C" {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    return spawn_closing(next_spawn(c_library_spawn, "posix_spawn"), pid, path, actions, attributes,
                         argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    return spawn_closing(next_spawn(c_library_spawnp, "posix_spawnp"), pid, file, actions,
                         attributes, argv, envp);
}

// As the C library's: mode "r" or "w", "e" for a stream closed on exec; the shell gets our end's
// other side as its standard output or input, and none of the streams popen gave earlier. The
// stream reports the pipe's number, as one made from that number would.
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
    auto* stream = new Stream{-1, ours};
    FILE* file = nullptr;
    {
        // Held until the new stream is listed, so that every shell started meanwhile closes it.
        std::lock_guard guard(shared().streams_lock);
        // An earlier stream may be on a standard descriptor; those above are closed anyway.
        for (int fd : shared().streams)
            if (rc == 0 && fd != standard) rc = ::posix_spawn_file_actions_addclose(&actions, fd);
        if (rc == 0) rc = spawn_shell(stream->shell, command, &actions, nullptr);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(theirs);
        if (rc == 0 && (cloexec || ::fcntl(ours, F_SETFD, 0) == 0))
            file = ::fopencookie(stream, read ? "r" : "w",
                                 {Stream::read, Stream::write, Stream::seek, Stream::close});
        if (file) {
            file->_fileno = ours;
            shared().streams.push_back(ours);
        }
    }
    if (!file) {
        const int error = rc != 0 ? rc : errno;
        ::close(ours);
        if (rc == 0) reaped_whole(stream->shell);
        delete stream;
        errno = error;
    }
    return file;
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
