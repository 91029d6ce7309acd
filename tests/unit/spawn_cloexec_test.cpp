// A child started any way this process has gets no file that was open without close-on-exec when
// it started, whichever thread opened it and whenever, unless it was handed over on purpose. The C
// functions are the definitions the shared libraries' calls are bound to (looked up the way the
// loader does), and GLib's spawn stands for a library starting a child itself.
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

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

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

// Through posix_spawn, `handed` onto itself, and the null device opened above it if `open_above`.
std::string handing_over(int handed, const std::string& check, bool open_above) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, handed, handed);
    if (open_above)
        ::posix_spawn_file_actions_addopen(&actions, handed + 20, "/dev/null", O_RDONLY, 0);
    auto found = spawned("posix_spawn", "/bin/sh", check, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    return found;
}

struct Way {
    const char* name;
    const char* function;  // the C function it calls, which must be this executable's
    bool handed_over;      // `handed` is given to the child on purpose
    // Starts `check` in a shell and reports what it found.
    std::function<std::string(int handed, const std::string& check)> start;
};

// A program of ours started its way: "clean" or "held" from its exit status.
std::string run_by_process_module(Command cmd) {
    auto child = spawn_process(cmd);
    if (!child) return "not started: " + child.error().message();
    auto status = child->wait({});
    return status ? verdict(status->raw) : "not waited for";
}

// Every way this process starts a child, the C library's and the libraries' included.
std::vector<Way> ways() {
    return {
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
        {"the process module", nullptr, false,
         [](int, const std::string& check) {
             return run_by_process_module(Command("/bin/sh").arg("-c").arg(check));
         }},
        {"the process module, dying with us", nullptr, false,
         [](int, const std::string& check) {
             Command cmd("/bin/sh");
             cmd.arg("-c").arg(check).die_with_parent = true;
             return run_by_process_module(cmd);
         }},
        {"posix_spawn handing it over onto itself", "posix_spawn", true,
         [](int handed, const std::string& check) { return handing_over(handed, check, false); }},
        // What is not handed over between two that are is closed as well.
        {"posix_spawn handing it over below a file it opens", "posix_spawn", true,
         [](int handed, const std::string& check) { return handing_over(handed, check, true); }},
        // As the web engine hands its processes their connection.
        {"GLib's spawn handing it over", nullptr, true,
         [](int handed, const std::string& check) -> std::string {
             const gchar* argv[] = {"/bin/sh", "-c", check.c_str(), nullptr};
             GPid pid = 0;
             if (!g_spawn_async_with_pipes_and_fds(
                     nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_LEAVE_DESCRIPTORS_OPEN | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, -1, -1, -1, &handed, &handed, 1, &pid, nullptr, nullptr,
                     nullptr, nullptr))
                 return "not started";
             return waited(pid);
         }},
    };
}

TEST(SpawnCloexec, NoChildGetsAFileOpenedWithoutCloseOnExec) {
    const fs::path file = fs::temp_directory_path() / ("qv-unmarked-" + std::to_string(::getpid()));
    ASSERT_TRUE(std::ofstream(file)) << file;

    for (const auto& way : ways()) {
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

// Another thread opens a file without close-on-exec over and over, as the web engine's short
// threads open its random device, while children start every way there is: none of them holds
// it, however the open falls among the steps of its start. A file handed over still arrives.
TEST(SpawnCloexec, NoChildGetsAFileAnotherThreadOpensMeanwhile) {
    const fs::path dir = fs::temp_directory_path() / ("qv-racing-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path racing = dir / "racing", handed_file = dir / "handed";
    ASSERT_TRUE(std::ofstream(racing)) << racing;
    ASSERT_TRUE(std::ofstream(handed_file)) << handed_file;
    const int handed = ::open(handed_file.c_str(), O_RDONLY);
    ASSERT_GE(handed, 3);

    std::atomic<bool> stop = false;
    std::atomic<long> opens = 0;
    std::thread opener([&] {
        while (!stop) {
            const int fd = ::open(racing.c_str(), O_RDONLY);
            if (fd < 0) continue;
            ++opens;
            ::close(fd);
        }
    });
    constexpr int kChildren = 100;
    for (const auto& way : ways()) {
        // Exit 1: it holds the racing file; 2: it lacks the one handed over.
        std::string check = "h=0; for f in /proc/$$/fd/*; do [ \"$f\" -ef '" + racing.string() +
                            "' ] && h=1; done; ";
        if (way.handed_over)
            check += "[ /proc/$$/fd/" + std::to_string(handed) + " -ef '" + handed_file.string() +
                     "' ] || exit 2; ";
        check += "[ $h = 0 ]";
        std::map<std::string, int> seen;
        const long opens_before = opens;
        for (int i = 0; i < kChildren; ++i) ++seen[way.start(handed, check)];
        EXPECT_EQ(seen, (std::map<std::string, int>{{"clean", kChildren}})) << way.name;
        EXPECT_GT(opens - opens_before, kChildren)
            << way.name << ": the file was not opened meanwhile";
    }
    stop = true;
    opener.join();
    ::close(handed);
    fs::remove_all(dir);
}

// popen, pclose, system and wordexp are this program's own, started on its posix_spawn: each
// still means what the C library's does.
TEST(SpawnCloexec, TheProgramsOwnShellFunctionsMeanWhatTheCLibrarysDo) {
    auto* c_wordexp = reinterpret_cast<decltype(::wordexp)*>(::dlsym(RTLD_NEXT, "wordexp"));
    ASSERT_TRUE(c_wordexp);
    // Appended to (or reusing) two words there already, as offsets or not.
    const std::pair<const char*, int> texts[] = {
        {"x $(printf '%s\\n' 'a b' \"it's\") 'y z'", WRDE_APPEND},
        {"`echo \"\\\"q\\\"\"` $(true) \"$(echo '  two  spaces  ')\"", WRDE_DOOFFS | WRDE_APPEND},
        {"a $(echo b)", WRDE_REUSE},
        {"$(echo a) |", 0},  // a character the shell would take as syntax
        {"$(echo $QV_UNSET_VARIABLE)", WRDE_UNDEF},
        {"$(echo a", 0},
        {"$(echo a) b", WRDE_NOCMD},
    };
    auto words_of = [](const wordexp_t& w) {
        std::vector<std::string> found;
        for (size_t i = 0; i < w.we_offs + w.we_wordc; ++i)
            found.push_back(w.we_wordv[i] ? w.we_wordv[i] : "(none)");
        return found;
    };
    for (const auto& [text, flags] : texts) {
        SCOPED_TRACE(text);
        std::vector<std::string> found[2];
        int results[2];
        for (int ours = 0; ours < 2; ++ours) {
            auto* expand = ours ? bound<decltype(::wordexp)>("wordexp") : c_wordexp;
            wordexp_t w{};
            w.we_offs = 2;
            if (flags & (WRDE_APPEND | WRDE_REUSE))
                ASSERT_EQ(expand("first second", &w, flags & WRDE_DOOFFS), 0);
            results[ours] = expand(text, &w, flags);
            // After an error what it holds is not to be read (the C library's may have freed it).
            if (results[ours] == 0) found[ours] = words_of(w);
            ::wordfree(&w);
        }
        EXPECT_EQ(results[1], results[0]);
        EXPECT_EQ(found[1], found[0]);
    }

    // popen's modes, and what pclose and system give.
    FILE* written = ::popen("read line && test \"$line\" = sent", "we");
    ASSERT_TRUE(written);
    EXPECT_EQ(::fcntl(::fileno(written), F_GETFD), FD_CLOEXEC);
    ::fputs("sent\n", written);
    EXPECT_EQ(::pclose(written), 0);
    FILE* read = ::popen("echo out; exit 3", "r");
    ASSERT_TRUE(read);
    EXPECT_EQ(::fcntl(::fileno(read), F_GETFD), 0);
    char line[16] = {};
    EXPECT_STREQ(::fgets(line, sizeof line, read), "out\n");
    EXPECT_EQ(::pclose(read), 3 << 8);
    for (const char* mode : {"rw", "", "x", "rx"}) {
        errno = 0;
        EXPECT_EQ(::popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    EXPECT_NE(::system(nullptr), 0);
    EXPECT_EQ(::system("exit 5"), 5 << 8);
    EXPECT_EQ(::system("kill -TERM $$"), SIGTERM);
}

}  // namespace
}  // namespace qv
