// A child started any way this process has gets no file that was open without close-on-exec when
// it started, whichever thread opened it and whenever, unless it was handed over on purpose. The C
// functions are the definitions the shared libraries' calls are bound to (looked up the way the
// loader does), and GLib's spawn stands for a library starting a child itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
        // Opened again onto its own number, as a caller names a file to open in the child.
        {"posix_spawn opening it onto its number", "posix_spawn", true,
         [](int handed, const std::string& check) {
             const std::string path = fs::read_symlink("/proc/self/fd/" + std::to_string(handed));
             posix_spawn_file_actions_t actions;
             ::posix_spawn_file_actions_init(&actions);
             ::posix_spawn_file_actions_addopen(&actions, handed, path.c_str(), O_RDONLY, 0);
             auto found = spawned("posix_spawn", "/bin/sh", check, &actions);
             ::posix_spawn_file_actions_destroy(&actions);
             return found;
         }},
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
        // At least kChildren, and more until the other thread has opened the file as often (a
        // loaded machine may leave it waiting): a bound is the way out if it never does.
        int started = 0;
        while (started < kChildren ||
               (opens - opens_before <= kChildren && started < 100 * kChildren)) {
            ++seen[way.start(handed, check)];
            ++started;
        }
        EXPECT_EQ(seen, (std::map<std::string, int>{{"clean", started}})) << way.name;
        EXPECT_GT(opens - opens_before, kChildren)
            << way.name << ": the file was not opened meanwhile";
    }
    stop = true;
    opener.join();
    ::close(handed);
    fs::remove_all(dir);
}

// popen, pclose and system are this program's own, started on its posix_spawn: each still means
// what the C library's does.
TEST(SpawnCloexec, TheProgramsOwnShellFunctionsMeanWhatTheCLibrarysDo) {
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

// The C library's definition of `name`, the one that follows this executable's own.
template <typename Function>
Function* c_library(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

const char* side_name(bool ours) { return ours ? "ours" : "the C library's"; }

// Which of `probes` (seven at most) a shell started by `spawn` with `actions` holds open.
std::string holding(decltype(::posix_spawn)* spawn, const posix_spawn_file_actions_t& actions,
                    const std::vector<int>& probes) {
    std::string check = "n=0";
    for (size_t i = 0; i < probes.size(); ++i)
        check += "; [ -e /proc/$$/fd/" + std::to_string(probes[i]) + " ] && n=$((n + " +
                 std::to_string(1 << i) + "))";
    check += "; exit $n";
    const char* argv[] = {"sh", "-c", check.c_str(), nullptr};
    pid_t pid = 0;
    if (int rc = spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ))
        return std::string("not started: ") + std::strerror(rc);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "not waited for";
    if (!WIFEXITED(status)) return "ended by signal";
    if (WEXITSTATUS(status) == 127 && probes.size() < 7) return "the shell did not run";
    std::string held = "holds";
    for (size_t i = 0; i < probes.size(); ++i)
        if (WEXITSTATUS(status) & (1 << i)) held += " " + std::to_string(probes[i]);
    return held;
}

// What `held` (as holding() gives it) becomes without the numbers in `never`.
std::string without(const std::string& held, const std::vector<int>& never) {
    std::string kept = "holds";
    std::istringstream numbers(held.substr(held.find(' ') == std::string::npos ? held.size()
                                                                                : held.find(' ')));
    for (int fd; numbers >> fd;)
        if (std::find(never.begin(), never.end(), fd) == never.end())
            kept += " " + std::to_string(fd);
    return held.starts_with("holds") ? kept : held;
}

// What a caller hands over arrives as with the C library's posix_spawn, at any number the limit
// allows, and a spawn that the C library's starts starts. A file the caller opens close-on-exec
// never arrives: the C library's hands it over when it moved it onto its number.
TEST(SpawnCloexec, DescriptorsHandedOverArriveAsWithTheCLibrarysSpawn) {
    const int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
    ASSERT_GT(limit, 512);
    const char* path = "/dev/null";
    const int n = limit - 100;  // numbers up there are free
    const int src = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(src, 3);
    struct Row {
        const char* name;
        // Adds the caller's actions; returns the numbers to look at in the child.
        std::function<std::vector<int>(posix_spawn_file_actions_t&)> add;
        std::vector<int> never = {};  // numbers ours never hands over, the C library's may
    };
    const Row rows[] = {
        {"dup2 onto the highest number the limit allows",
         [&](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, src, limit - 1);
             return std::vector{limit - 2, limit - 1};
         }},
        {"open onto the highest number the limit allows",
         [&](auto& a) {
             ::posix_spawn_file_actions_addopen(&a, limit - 1, path, O_RDONLY, 0);
             return std::vector{limit - 1};
         }},
        {"open into a gap between two dup2s",
         [&](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, src, n);
             ::posix_spawn_file_actions_addopen(&a, n + 2, path, O_RDONLY, 0);
             ::posix_spawn_file_actions_adddup2(&a, src, n + 4);
             return std::vector{n, n + 1, n + 2, n + 3, n + 4};
         }},
        {"open with close-on-exec",
         [&](auto& a) {
             ::posix_spawn_file_actions_addopen(&a, n + 10, path, O_RDONLY | O_CLOEXEC, 0);
             return std::vector{n + 10};
         },
         {n + 10}},
        // Where the open lands itself, which keeps the flag in the C library's.
        {"open with close-on-exec onto the lowest free number",
         [&](auto& a) {
             const int lowest = ::open(path, O_RDONLY | O_CLOEXEC);
             ::close(lowest);
             ::posix_spawn_file_actions_addopen(&a, lowest, path, O_RDONLY | O_CLOEXEC, 0);
             return std::vector{lowest};
         }},
        {"dup2 onto itself", [&](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, src, src);
             return std::vector{src};
         }},
        {"onto every number from 3 up to 8",
         [&](auto& a) {
             for (int fd = 3; fd <= 8; ++fd) ::posix_spawn_file_actions_adddup2(&a, src, fd);
             return std::vector{3, 4, 5, 6, 7, 8, 9};
         }},
        {"handed over, then closed",
         [&](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, src, n + 20);
             ::posix_spawn_file_actions_addclose(&a, n + 20);
             return std::vector{n + 20};
         }},
        {"handed over, then closed from a number up",
         [&](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, src, n + 30);
             ::posix_spawn_file_actions_adddup2(&a, src, n + 40);
             ::posix_spawn_file_actions_addclosefrom_np(&a, n + 35);
             return std::vector{n + 30, n + 40};
         }},
        {"dup2 from a number that is not open",
         [&](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, n + 50, n + 51);
             return std::vector{n + 51};
         }},
    };
    for (int fd = n; fd < limit; ++fd) ASSERT_EQ(::fcntl(fd, F_GETFD), -1) << fd << " is open";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string found[2];
        for (bool ours : {false, true}) {
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            const auto probes = row.add(actions);
            auto* spawn = ours ? bound<decltype(::posix_spawn)>("posix_spawn")
                               : c_library<decltype(::posix_spawn)>("posix_spawn");
            found[ours] = holding(spawn, actions, probes);
            ::posix_spawn_file_actions_destroy(&actions);
        }
        EXPECT_EQ(found[true], without(found[false], row.never));
    }
    ::close(src);
}

// The soft descriptor limit, set for a while.
class Limit {
  public:
    Limit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool set(rlim_t soft) {
        rlimit now = saved_;
        now.rlim_cur = soft;
        return soft <= saved_.rlim_max && ::setrlimit(RLIMIT_NOFILE, &now) == 0;
    }

  private:
    rlimit saved_{};
};

// The spawn runs the actions the caller made whatever the descriptor limit is by then, as the C
// library's does, and leaves the caller's own descriptors as they were.
TEST(SpawnCloexec, ActionsRunAsWithTheCLibrarysSpawnWhenTheLimitWasLowered) {
    constexpr int kHigh = 900, kUnmarked = 1000;
    Limit limit;
    ASSERT_TRUE(limit.set(kUnmarked + 100)) << "the hard descriptor limit is too low";
    // Opened while the limit allowed them: one close-on-exec, one not.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::dup3(null, kHigh, O_CLOEXEC), kHigh);
    ASSERT_EQ(::dup2(null, kUnmarked), kUnmarked);
    ::close(null);
    struct Row {
        const char* name;
        rlim_t limit_at_add;  // the limit is 64 at the spawn
        std::function<std::vector<int>(posix_spawn_file_actions_t&)> add;
    };
    const Row rows[] = {
        // The shell cannot load its libraries with no number left: the caller's descriptors tell.
        {"every number the limit allows handed over", 64,
         [](auto& a) {
             for (int fd = 3; fd < 64; ++fd) ::posix_spawn_file_actions_adddup2(&a, 2, fd);
             return std::vector<int>{};
         }},
        {"dup2 from a number above the limit", kUnmarked + 100,
         [](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, kHigh, 50);
             return std::vector{50, kHigh};
         }},
        {"close of a number above the limit", kUnmarked + 100,
         [](auto& a) {
             ::posix_spawn_file_actions_adddup2(&a, kHigh, kHigh);
             ::posix_spawn_file_actions_addclose(&a, kHigh);
             return std::vector{kHigh};
         }},
        {"close from a number above the limit", kUnmarked + 100,
         [](auto& a) {
             ::posix_spawn_file_actions_addclosefrom_np(&a, kHigh);
             return std::vector{kHigh, kUnmarked};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string found[2], parent[2];
        for (bool ours : {false, true}) {
            auto* spawn = ours ? bound<decltype(::posix_spawn)>("posix_spawn")
                               : c_library<decltype(::posix_spawn)>("posix_spawn");
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ASSERT_TRUE(limit.set(row.limit_at_add));
            const auto probes = row.add(actions);
            ASSERT_TRUE(limit.set(64));
            found[ours] = holding(spawn, actions, probes);
            ASSERT_TRUE(limit.set(kUnmarked + 100));
            ::posix_spawn_file_actions_destroy(&actions);
            parent[ours] = ::fcntl(kUnmarked, F_GETFD) == 0 ? "unmarked" : "marked";
        }
        EXPECT_EQ(found[true], found[false]);
        EXPECT_EQ(parent[false], "unmarked");
        EXPECT_EQ(parent[true], parent[false]) << "the caller's own " << kUnmarked;
    }
    ::close(kHigh);
    ::close(kUnmarked);
}

// A stream popen gave that the caller closes with fclose ends as with pclose: its shell is waited
// for and reaped, and fclose gives its status. The next popen may get the same FILE, and pclose
// then gives that child's status.
TEST(SpawnCloexec, APopenStreamClosedWithFcloseIsNotMistakenForTheNext) {
    struct Found {
        int closed = -1;  // what fclose gave
        std::string earlier;  // the first shell, once fclose has returned
        int status = -1;  // what pclose gave for the next
        bool operator==(const Found&) const = default;
    };
    // Another file may take the closed stream's FILE and its number in between.
    for (bool fopen_between : {false, true}) {
        SCOPED_TRACE(fopen_between ? "an fopen in between" : "nothing in between");
        Found found[2];
        for (bool ours : {false, true}) {
            auto* open = ours ? bound<decltype(::popen)>("popen")
                              : c_library<decltype(::popen)>("popen");
            auto* close = ours ? bound<decltype(::pclose)>("pclose")
                               : c_library<decltype(::pclose)>("pclose");
            FILE* first = open("echo $$; exit 7", "r");
            ASSERT_TRUE(first);
            char line[32] = {};
            ASSERT_TRUE(::fgets(line, sizeof line, first));
            const pid_t earlier = std::atoi(line);
            ASSERT_GT(earlier, 0);
            found[ours].closed = ::fclose(first);
            int status = 0;
            const pid_t r = ::waitpid(earlier, &status, WNOHANG);
            found[ours].earlier = r == earlier ? "left unreaped"
                                  : r == 0     ? "still running"
                                               : "reaped";
            if (r == 0) ::waitpid(earlier, &status, 0);
            FILE* other = fopen_between ? ::fopen("/dev/null", "r") : nullptr;
            FILE* second = open("exit 3", "r");
            ASSERT_TRUE(second);
            std::cout << side_name(ours) << ": the second stream "
                      << (second == first ? "reuses" : "does not reuse") << " the first's FILE, "
                      << (other == first ? "the fopen's does\n" : "\n");
            found[ours].status = close(second);
            if (other) ::fclose(other);
        }
        EXPECT_EQ(found[false], (Found{7 << 8, "reaped", 3 << 8})) << "the C library's";
        EXPECT_EQ(found[true], found[false]);
    }
}

// A popen child holds no earlier popen stream, a standard descriptor's included: the program may
// have started with one closed, and the earlier stream then took its number.
TEST(SpawnCloexec, APopenChildHoldsNoEarlierStreamOnAStandardDescriptor) {
    const fs::path report = fs::temp_directory_path() / ("qv-popen-" + std::to_string(::getpid()));
    struct Row {
        std::vector<int> closed;  // the standard descriptors closed before the first popen
        const char* first_mode;   // which puts the first stream on one of them
        const char* second_mode;  // which leaves that one to the child
    };
    const Row rows[] = {{{0}, "r", "r"}, {{0, 1}, "w", "w"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("first ") + row.first_mode + ", second " + row.second_mode);
        std::string found[2], first_on[2];
        for (bool ours : {false, true}) {
            auto* open = ours ? bound<decltype(::popen)>("popen")
                              : c_library<decltype(::popen)>("popen");
            auto* close = ours ? bound<decltype(::pclose)>("pclose")
                               : c_library<decltype(::pclose)>("pclose");
            fs::remove(report);
            std::vector<std::pair<int, int>> saved;
            ::fflush(nullptr);
            for (int fd : row.closed) {
                saved.emplace_back(fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
                ::close(fd);
            }
            // No test output until the standard descriptors are back.
            FILE* first = open(*row.first_mode == 'r' ? "true" : "cat >/dev/null", row.first_mode);
            struct stat pipe {};
            if (first) ::fstat(::fileno(first), &pipe);
            first_on[ours] = first ? std::to_string(::fileno(first)) : "no stream";
            const std::string listing = "exec 9>'" + report.string() +
                                        "'; for f in 0 1 2; do readlink /proc/$$/fd/$f >&9 "
                                        "2>/dev/null || echo closed >&9; done";
            FILE* second = open(listing.c_str(), row.second_mode);
            const int second_status = second ? close(second) : -1;
            if (first) close(first);
            for (auto [fd, copy] : saved) {
                ::dup2(copy, fd);
                ::close(copy);
            }
            ASSERT_EQ(second_status, 0) << side_name(ours);
            const std::string seen = read_file(report);
            found[ours] = seen.find("pipe:[" + std::to_string(pipe.st_ino) + "]") !=
                                  std::string::npos
                              ? "holds the earlier stream"
                              : "holds no earlier stream";
        }
        EXPECT_EQ(first_on[false], std::to_string(row.closed.back()));
        EXPECT_EQ(first_on[true], first_on[false]);
        EXPECT_EQ(found[false], "holds no earlier stream");
        EXPECT_EQ(found[true], found[false]);
    }
    fs::remove(report);
}

void caught(int) {}

// The signal state of a shell that system() runs, and of its caller while it runs, as
// /proc shows them: "child" (mask and ignored), "caller" (ignored), "thread" (the caller's mask).
// The shell reads them itself with builtins, as a child of its own would see the shell's mask
// while the shell blocks every signal around that child's start. The caller's thread is read once
// it sleeps in its wait: the spawn that started the shell blocks every signal until the shell has
// started, and puts the caller's mask back only after that.
const char* kSignalReport =
    "show() { f=$1; shift; while read -r k v; do for w; do [ \"$k\" = \"$w:\" ] && echo \"$k $v\";"
    " done; done < \"$f\"; };"
    " waiting() { while read -r k v; do [ \"$k\" = State: ] && s=$v; done < \"$1\";"
    " [ \"${s%% *}\" = S ]; };"
    " until waiting /proc/$PPID/task/TID/status; do :; done;"
    " { echo child; show /proc/self/status SigBlk SigIgn; echo caller;"
    " show /proc/$PPID/status SigIgn; echo thread; show /proc/$PPID/task/TID/status SigBlk; }"
    " > 'REPORT'";

std::string with(std::string text, const std::string& name, const std::string& value) {
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

std::string handler_name(int signal) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler == SIG_IGN ? "ignored" : now.sa_handler == SIG_DFL ? "default" : "caught";
}

std::string mask_text(const sigset_t& mask) {
    std::string text;
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&mask, s)) text += std::to_string(s) + " ";
    return text;
}

// While system() runs, its caller ignores SIGINT and SIGQUIT and blocks SIGCHLD; the shell gets
// the caller's mask and its own SIGINT and SIGQUIT; afterwards the caller has its own back.
TEST(SpawnCloexec, SystemSetsSignalsAsTheCLibrarysDoes) {
    const fs::path report = fs::temp_directory_path() / ("qv-system-" + std::to_string(::getpid()));
    struct sigaction old_intr {}, old_quit{};
    ::sigaction(SIGINT, nullptr, &old_intr);
    ::sigaction(SIGQUIT, nullptr, &old_quit);
    sigset_t old_mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
    struct Row {
        const char* name;
        void (*intr)(int);
        void (*quit)(int);
        std::vector<int> blocked;
    };
    const Row rows[] = {
        {"both caught, nothing blocked", caught, caught, {}},
        {"SIGINT ignored, SIGUSR1 blocked", SIG_IGN, SIG_DFL, {SIGUSR1}},
        {"SIGQUIT ignored, SIGINT and SIGCHLD blocked", SIG_DFL, SIG_IGN, {SIGINT, SIGCHLD}},
    };
    const std::string command = with(with(kSignalReport, "TID", std::to_string(::gettid())),
                                     "REPORT", report.string());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string found[2];
        for (bool ours : {false, true}) {
            auto* run = ours ? bound<decltype(::system)>("system")
                             : c_library<decltype(::system)>("system");
            struct sigaction set {};
            sigemptyset(&set.sa_mask);
            set.sa_handler = row.intr;
            ::sigaction(SIGINT, &set, nullptr);
            set.sa_handler = row.quit;
            ::sigaction(SIGQUIT, &set, nullptr);
            sigset_t mask, after;
            sigemptyset(&mask);
            for (int s : row.blocked) sigaddset(&mask, s);
            ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            fs::remove(report);
            const int status = run(command.c_str());
            ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
            found[ours] = "status " + std::to_string(status) + "\n" + read_file(report) +
                          "after: SIGINT " + handler_name(SIGINT) + ", SIGQUIT " +
                          handler_name(SIGQUIT) + ", mask " + mask_text(after) + "\n";
        }
        EXPECT_EQ(found[true], found[false]);
    }
    ::sigaction(SIGINT, &old_intr, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    fs::remove(report);
}

// A thread cancelled while system() waits: its shell is ended and reaped, the process has its
// SIGINT and SIGQUIT handlers back, and the thread its mask, before the thread's own clean-up.
TEST(SpawnCloexec, ACancelledSystemPutsBackTheCallersSignals) {
    const fs::path dir = fs::temp_directory_path() / ("qv-cancelled-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct sigaction old_intr {}, old_quit{}, set{};
    sigemptyset(&set.sa_mask);
    set.sa_handler = caught;
    ::sigaction(SIGINT, &set, &old_intr);
    ::sigaction(SIGQUIT, &set, &old_quit);
    struct Call {
        decltype(::system)* run;
        std::string command;
        sigset_t before, at_cleanup;
        bool cleaned_up = false;
    };
    struct Found {
        std::string handlers, shell, mask;
    } found[2];
    for (bool ours : {false, true}) {
        const fs::path pid_file = dir / (ours ? "ours" : "theirs");
        Call call;
        call.run = ours ? bound<decltype(::system)>("system")
                        : c_library<decltype(::system)>("system");
        call.command = "echo $$ > '" + pid_file.string() + ".new' && mv '" + pid_file.string() +
                       ".new' '" + pid_file.string() + "' && exec sleep 600";
        pthread_t thread;
        ASSERT_EQ(::pthread_create(
                      &thread, nullptr,
                      [](void* arg) -> void* {
                          auto* c = static_cast<Call*>(arg);
                          sigset_t usr2;
                          sigemptyset(&usr2);
                          sigaddset(&usr2, SIGUSR2);
                          ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
                          ::pthread_sigmask(SIG_SETMASK, nullptr, &c->before);
                          pthread_cleanup_push(
                              [](void* a) {
                                  auto* c = static_cast<Call*>(a);
                                  ::pthread_sigmask(SIG_SETMASK, nullptr, &c->at_cleanup);
                                  c->cleaned_up = true;
                              },
                              c);
                          c->run(c->command.c_str());
                          pthread_cleanup_pop(0);
                          return nullptr;
                      },
                      &call),
                  0);
        // The shell is running once its number is in the file (a way out if it never starts).
        pid_t shell = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!shell && std::chrono::steady_clock::now() < give_up) {
            std::ifstream(pid_file) >> shell;
            if (!shell) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_GT(shell, 0) << side_name(ours) << ": the shell did not start";
        ::pthread_cancel(thread);
        void* result = nullptr;
        ::pthread_join(thread, &result);
        EXPECT_EQ(result, PTHREAD_CANCELED) << side_name(ours);
        found[ours].handlers = "SIGINT " + handler_name(SIGINT) + ", SIGQUIT " +
                               handler_name(SIGQUIT);
        int status = 0;
        const pid_t r = ::waitpid(shell, &status, WNOHANG);
        found[ours].shell = r == 0 ? "still running" : r == shell ? "left unreaped" : "reaped";
        if (r == 0 && shell > 0) {
            ::kill(shell, SIGKILL);
            ::waitpid(shell, &status, 0);
        }
        found[ours].mask = !call.cleaned_up ? "no clean-up"
                           : mask_text(call.at_cleanup) == mask_text(call.before)
                               ? "put back"
                               : "still " + mask_text(call.at_cleanup);
        ::sigaction(SIGINT, &set, nullptr);
        ::sigaction(SIGQUIT, &set, nullptr);
    }
    EXPECT_EQ(found[false].handlers, "SIGINT caught, SIGQUIT caught");
    EXPECT_EQ(found[false].shell, "reaped");
    EXPECT_EQ(found[true].handlers, found[false].handlers);
    EXPECT_EQ(found[true].shell, found[false].shell);
    std::cout << "the C library's system leaves the cancelled thread's mask "
              << found[false].mask << "\n";
    EXPECT_EQ(found[true].mask, "put back");
    ::sigaction(SIGINT, &old_intr, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    fs::remove_all(dir);
}

// A fork while another thread makes its first call of system() or popen() leaves the child no lock
// or first use half done: the same call in the child returns. A fresh process each time.
TEST(SpawnCloexec, AChildForkedWhileAnotherThreadStartsAShellStartsOneToo) {
    constexpr int kRuns = 20;
    for (const char* function : {"system", "popen"}) {
        std::map<std::string, int> seen;
        for (int i = 0; i < kRuns; ++i) {
            auto child = spawn_process(Command(QV_FORK_DURING_SPAWN).arg(function));
            if (!child) {
                ++seen["not started: " + child.error().message()];
                continue;
            }
            auto status = child->wait({});
            const std::optional<int> code = status ? status->code() : std::nullopt;
            const char* what = !code ? "not waited for" : *code == 0 ? "returned"
                               : *code == 1                        ? "hung"
                                                                   : "failed";
            ++seen[what];
            if (std::string(what) == "hung") break;  // each hang costs its child's minute
        }
        EXPECT_EQ(seen, (std::map<std::string, int>{{"returned", kRuns}})) << function;
    }
}

// A file action of a kind this program does not read: the spawn still runs, with the process's
// descriptors marked close-on-exec beforehand instead, and standard error says so once.
TEST(SpawnCloexec, ASpawnWithActionsOfAnUnknownKindStillRunsAndSaysSoOnce) {
    const fs::path err = fs::temp_directory_path() / ("qv-unknown-" + std::to_string(::getpid()));
    const int unmarked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(unmarked, 3);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ASSERT_EQ(::posix_spawn_file_actions_addclose(&actions, 3), 0);
    // One past the kinds this C library has: it skips it in the child.
    *reinterpret_cast<int*>(actions.__actions) = 7;
    ::fflush(stderr);
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
    const int to_file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(to_file, 2);
    ::close(to_file);
    std::string started[2];
    for (auto& s : started) s = holding(bound<decltype(::posix_spawn)>("posix_spawn"), actions, {});
    ::dup2(saved, 2);
    ::close(saved);
    ::posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(started[0], "holds");
    EXPECT_EQ(started[1], "holds");
    EXPECT_EQ(::fcntl(unmarked, F_GETFD), FD_CLOEXEC);
    const std::string said = read_file(err);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("close-on-exec"), std::string::npos) << said;
    ::close(unmarked);
    fs::remove(err);
}

}  // namespace
}  // namespace qv
