// A program this process starts gets only the descriptors handed to it on purpose, whenever it is
// started: the web engine starts its page and network processes at moments of its own choosing (a
// page's crash, a network process that ended, a first run's storage), and files that libraries
// open on any thread without close-on-exec (the engine's memory monitor, its random device) or
// that we inherited would reach every one of them.
//
// Covered: every call of posix_spawn, posix_spawnp, popen, system and wordexp in this process,
// ours and the shared libraries' (GLib, which the engine launches through, uses posix_spawn where
// it can and fork otherwise), and every fork. This executable defines those functions, the loader
// binds the libraries' calls to them (they are exported: see qvspawn in CMakeLists.txt), and each
// marks every descriptor from 3 up close-on-exec before calling the next definition: the C
// library's, or a sanitizer runtime's that calls it in turn. popen, system and wordexp need their
// own: the C library starts their children with its internal spawn, which never passes through
// posix_spawn. A fork's child marks at once (a pthread_atfork handler), before its caller's dup2s.
// A descriptor handed over on purpose is a spawn's dup2 file action, which clears the flag on its
// target (also onto itself), or a forked child's dup2 after the mark, so it still arrives.
//
// Not covered: a child made by vfork, clone or _Fork directly (they run no fork handlers) that
// execs without closing what it should not pass on, and spawn functions a later C library adds
// (pidfd_spawn). None of the libraries the program links names them today.
// A file another thread opens without close-on-exec between the mark and the clone is still
// inherited: that window is a few system calls long.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <wordexp.h>

#include "base/descriptors.h"

namespace {

// The definition of `name` that follows this executable's own.
template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Marks, then calls `next`; gives `failed` with errno ENOSYS when there is no next definition.
template <typename Function, typename Result, typename... Args>
Result marked(Function* next, Result failed, Args... args) {
    if (!next) {
        errno = ENOSYS;
        return failed;
    }
    qv::set_cloexec_from(3);
    return next(args...);
}

[[gnu::constructor]] void mark_in_forked_children() {
    ::pthread_atfork(nullptr, nullptr, [] { qv::set_cloexec_from(3); });
}

}  // namespace

extern "C" {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    static auto* const next = next_definition<decltype(posix_spawn)>("posix_spawn");
    return marked(next, ENOSYS, pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    static auto* const next = next_definition<decltype(posix_spawnp)>("posix_spawnp");
    return marked(next, ENOSYS, pid, file, actions, attributes, argv, envp);
}

FILE* popen(const char* command, const char* mode) {
    static auto* const next = next_definition<decltype(popen)>("popen");
    return marked(next, static_cast<FILE*>(nullptr), command, mode);
}

int system(const char* command) {
    static auto* const next = next_definition<decltype(system)>("system");
    return marked(next, -1, command);
}

int wordexp(const char* words, wordexp_t* result, int flags) {
    static auto* const next = next_definition<decltype(wordexp)>("wordexp");
    return marked(next, static_cast<int>(WRDE_NOSPACE), words, result, flags);
}

}  // extern "C"
