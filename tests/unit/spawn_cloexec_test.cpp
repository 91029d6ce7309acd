// A child started any way this process has gets no file that was open without close-on-exec when
// it started, unless it was handed over on purpose. The C functions are the definitions the shared
// libraries' calls are bound to (looked up the way the loader does), and GLib's spawn stands for
// a library starting a child itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// The definition of `name` that the shared libraries' calls are bound to.
template <typename Function>
Function* bound(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_DEFAULT, name));
}

// "clean" or "held" from a child's exit status (0 and 1), else what happened.
std::string verdict(int status) {
    if (!WIFEXITED(status)) return "ended by signal";
    if (WEXITSTATUS(status) > 1) return "exit " + std::to_string(WEXITSTATUS(status));
    return WEXITSTATUS(status) == 0 ? "clean" : "held";
}

std::string waited(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "not waited for";
    return verdict(status);
}

bool in_this_executable(const char* name) {
    void* found = ::dlsym(RTLD_DEFAULT, name);
    Dl_info where{}, here{};
    return found && ::dladdr(found, &where) &&
           ::dladdr(reinterpret_cast<void*>(&in_this_executable), &here) &&
           where.dli_fbase == here.dli_fbase;
}

std::string spawned(const char* name, const char* program, const std::string& check,
                    const posix_spawn_file_actions_t* actions = nullptr) {
    auto* spawn = bound<decltype(::posix_spawn)>(name);
    const char* argv[] = {"sh", "-c", check.c_str(), nullptr};
    pid_t pid = 0;
    if (int rc = spawn(&pid, program, actions, nullptr, const_cast<char* const*>(argv), environ))
        return "not started: " + std::to_string(rc);
    return waited(pid);
}

struct Way {
    const char* name;
    const char* function;  // the C function it calls, which must be this executable's
    bool handed_over;      // the file is given to the child on purpose
    // Starts `check` in a shell and reports what it found.
    std::function<std::string(int fd, const std::string& check)> start;
};

TEST(SpawnCloexec, NoChildGetsAFileOpenedWithoutCloseOnExec) {
    const fs::path file = fs::temp_directory_path() / ("qv-unmarked-" + std::to_string(::getpid()));
    ASSERT_TRUE(std::ofstream(file)) << file;

    const Way ways[] = {
        {"posix_spawn", "posix_spawn", false,
         [](int, const std::string& check) { return spawned("posix_spawn", "/bin/sh", check); }},
        {"posix_spawnp", "posix_spawnp", false,
         [](int, const std::string& check) { return spawned("posix_spawnp", "sh", check); }},
        {"popen", "popen", false,
         [](int, const std::string& check) -> std::string {
             auto* open = bound<decltype(::popen)>("popen");
             FILE* p = open((check + " && echo clean || echo held").c_str(), "r");
             if (!p) return "not started";
             char line[32] = {};
             const bool read = ::fgets(line, sizeof line, p) != nullptr;
             const int status = ::pclose(p);
             if (!read || verdict(status) != "clean") return "pipe or pclose failed";
             return std::string(line).substr(0, std::string(line).find('\n'));
         }},
        {"system", "system", false,
         [](int, const std::string& check) {
             return verdict(bound<decltype(::system)>("system")(check.c_str()));
         }},
        {"wordexp", "wordexp", false,
         [](int, const std::string& check) -> std::string {
             auto* expand = bound<decltype(::wordexp)>("wordexp");
             wordexp_t words{};
             if (expand(("$(" + check + " && echo clean || echo held)").c_str(), &words, 0) != 0)
                 return "not expanded";
             std::string found = words.we_wordc == 1 ? words.we_wordv[0] : "no single word";
             ::wordfree(&words);
             return found;
         }},
        {"fork and exec", nullptr, false,
         [](int, const std::string& check) -> std::string {
             const pid_t pid = ::fork();
             if (pid == 0) {
                 ::execl("/bin/sh", "sh", "-c", check.c_str(), nullptr);
                 ::_exit(127);
             }
             return pid < 0 ? "not started" : waited(pid);
         }},
        {"GLib's spawn", nullptr, false,
         [](int, const std::string& check) -> std::string {
             const gchar* argv[] = {"/bin/sh", "-c", check.c_str(), nullptr};
             gint status = 0;
             if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                               G_SPAWN_LEAVE_DESCRIPTORS_OPEN, nullptr, nullptr, nullptr, nullptr,
                               &status, nullptr))
                 return "not started";
             return verdict(status);
         }},
        {"posix_spawn handing it over onto itself", "posix_spawn", true,
         [](int fd, const std::string& check) {
             posix_spawn_file_actions_t actions;
             ::posix_spawn_file_actions_init(&actions);
             ::posix_spawn_file_actions_adddup2(&actions, fd, fd);
             auto found = spawned("posix_spawn", "/bin/sh", check, &actions);
             ::posix_spawn_file_actions_destroy(&actions);
             return found;
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Opened after every earlier spawn, so nothing has marked it yet.
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 3);
        ASSERT_EQ(::fcntl(fd, F_GETFD), 0);
        const std::string check = "test \"$(readlink /proc/$$/fd/" + std::to_string(fd) +
                                  ")\" != '" + file.string() + "'";
        if (way.function)
            EXPECT_TRUE(in_this_executable(way.function)) << way.function << " is not ours";
        EXPECT_EQ(way.start(fd, check), way.handed_over ? "held" : "clean");
        ::close(fd);
    }
    fs::remove(file);
}

}  // namespace
}  // namespace qv
