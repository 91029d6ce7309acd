// Forks while another thread makes its first call of system() or popen(), and makes the same call
// in the child: exits 0 when the child's call returned, 1 when the child was still in it a minute
// later (a lock or a first use's guard held across the fork), 2 when the call failed.
//
//   fork_during_spawn system|popen
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

int call(bool system) {
    if (system) return ::system("exit 0");
    FILE* shell = ::popen("exit 0", "r");
    return shell ? ::pclose(shell) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const bool system = ::strcmp(argv[1], "system") == 0;
    std::atomic<bool> calling = false;
    std::thread other([&] {
        calling = true;
        call(system);
    });
    while (!calling) {
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);  // the way out of a hang
        ::_exit(call(system) == 0 ? 0 : 2);
    }
    int status = 0;
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    other.join();
    if (!waited) return 2;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
