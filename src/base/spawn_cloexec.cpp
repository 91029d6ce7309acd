// Every program this process starts gets only the descriptors handed to it on purpose, whoever
// starts it and whenever: the web engine starts its page and network processes at moments of its
// own choosing (a page's crash, a network process that ended, a first run's storage), and files
// that libraries open on any thread without close-on-exec (the engine's memory monitor, its random
// device) or that we inherited would reach every one of them.
//
// The engine launches through GLib, which uses posix_spawn where it can and fork otherwise. This
// executable defines posix_spawn and posix_spawnp, which the shared libraries' calls bind to
// (they are exported: see the link options of qvcore), and marks every descriptor from 3 up
// close-on-exec just before the C library's own spawns the child. A descriptor handed over on
// purpose is a dup2 file action, which clears the flag on its target (also onto itself), so it
// still arrives. A fork's child marks at once, before its caller's dup2 calls.
//
// A file another thread opens without close-on-exec between the mark and the clone is still
// inherited: that window is a few system calls long.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <spawn.h>

#include "base/descriptors.h"

namespace {

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const*, char* const*);

SpawnFunction c_library(const char* name) {
    return reinterpret_cast<SpawnFunction>(::dlsym(RTLD_NEXT, name));
}

int spawn_marked(SpawnFunction spawn, pid_t* pid, const char* path,
                 const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
                 char* const* argv, char* const* envp) {
    if (!spawn) return ENOSYS;
    qv::set_cloexec_from(3);
    return spawn(pid, path, actions, attributes, argv, envp);
}

[[gnu::constructor]] void mark_in_forked_children() {
    ::pthread_atfork(nullptr, nullptr, [] { qv::set_cloexec_from(3); });
}

}  // namespace

extern "C" {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    static const SpawnFunction spawn = c_library("posix_spawn");
    return spawn_marked(spawn, pid, path, actions, attributes, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const* argv, char* const* envp) {
    static const SpawnFunction spawn = c_library("posix_spawnp");
    return spawn_marked(spawn, pid, file, actions, attributes, argv, envp);
}

}  // extern "C"
