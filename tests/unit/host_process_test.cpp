/*
 * Tests the process layer: finding programs through the child's PATH, editing its environment,
 * resetting signal state, keeping descriptors out of children, waiting with stop tokens and time
 * limits, and capturing output. Helpers write shell scripts into temporary directories and build
 * sh -c commands. Most tests start children with spawn_process or run_capture and inspect them
 * through /proc. The last tests cover the text of ExitStatus values and lossy UTF-8 decoding.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/utf8.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes a fresh directory under /tmp; mkdtemp replaces the X characters.
fs::path temp_dir() {
    char tmpl[] = "/tmp/qv-process-XXXXXX";
    return fs::path(::mkdtemp(tmpl));
}

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

// Wraps a script as sh -c script, the form most tests run.
Command sh(std::string script) {
    Command c("sh");
    c.arg("-c").arg(std::move(script));
    return c;
}

TEST(HostProcess, FindsTheProgramInTheChildsPath) {
    auto dir = temp_dir();
    write_script(dir / "qv-only-here", "echo found");
    Command c("qv-only-here");
    // Lookup uses the child's PATH, and the inherited PATH does not include dir, so the program is
    // not found even though the file exists.
    EXPECT_EQ(spawn_process(c).error(), std::errc::no_such_file_or_directory);
    c.set_env("PATH", dir.string());
    auto run = run_capture(c, {});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->out, "found\n");

    // Found but not executable: the system's refusal, not "not found".
    std::ofstream(dir / "qv-not-exec") << "#!/bin/sh\n";
    Command n("qv-not-exec");
    n.set_env("PATH", dir.string());
    // The file is found but lacks execute permission, so spawning reports permission_denied.
    EXPECT_EQ(spawn_process(n).error(), std::errc::permission_denied);
    fs::remove_all(dir);
}

TEST(HostProcess, EnvironmentEditsReachTheChild) {
    ::setenv("QV_TEST_INHERITED", "mine", 1);
    ::setenv("QV_TEST_REMOVED", "gone?", 1);
    Command c =
        sh("echo \"${QV_TEST_INHERITED-unset}|${QV_TEST_REMOVED-unset}|${QV_TEST_SET-unset}\"");
    // A later set_env for the same name replaces the earlier value, and remove_env hides an
    // inherited variable.
    c.set_env("QV_TEST_SET", "first")
        .set_env("QV_TEST_SET", "second")
        .remove_env("QV_TEST_REMOVED");
    auto run = run_capture(c, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "mine|unset|second\n");
    // env_value reflects the edits and falls back to the inherited environment.
    EXPECT_EQ(c.env_value("QV_TEST_REMOVED"), std::nullopt);
    EXPECT_EQ(c.env_value("QV_TEST_INHERITED"), "mine");
}

// A signal we ignore or block must not stay ignored or blocked in the child.
TEST(HostProcess, ChildStartsWithDefaultSigpipeAndEmptyMask) {
    // In this thread SIGPIPE is ignored and SIGTERM blocked before any spawn; both are restored at
    // the end.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);

    struct Case {
        const char* script;
        const char* status;
    } cases[] = {
        {"kill -PIPE $$; echo survived", "signal: 13 (SIGPIPE)"},
        {"kill -TERM $$; echo survived", "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        // Both spawn paths are checked, with and without die_with_parent.
        for (bool dies_with_us : {false, true}) {
            Command cmd = sh(c.script);
            cmd.die_with_parent = dies_with_us;
            auto run = run_capture(cmd, {});
            ASSERT_TRUE(run);
            // A child that kept the ignored or blocked state would survive and print survived; it
            // must die of the signal instead.
            EXPECT_EQ(run->status.text(), c.status) << c.script << " " << dies_with_us;
            EXPECT_EQ(run->out, "") << c.script << " " << dies_with_us;
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::signal(SIGPIPE, old);
}

TEST(HostProcess, PipesAreNotInheritedByOtherChildren) {
    Command a("cat");
    a.in = Stdio::pipe();
    a.out = Stdio::null();
    auto first = spawn_process(a);
    ASSERT_TRUE(first);
    char link[64] = {};
    // Resolves what the pipe's write end refers to, so that a later child's listing can be
    // searched for it.
    auto path = "/proc/self/fd/" + std::to_string(first->stdin_fd());
    ASSERT_GT(::readlink(path.c_str(), link, sizeof link - 1), 0);

    auto listing = run_capture(sh("ls -l /proc/self/fd/"), {});
    ASSERT_TRUE(listing);
    // The second child must not hold this pipe.
    EXPECT_EQ(listing->out.find(link), std::string::npos) << listing->out;

    ::close(first->take_stdin());  // cat sees its end and exits
    auto done = first->wait({});
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->success());
}

// Descriptors opened without close-on-exec, the way a library may open them, stay ours: the
// child gets its three streams (one of them from a descriptor far above them) and nothing else.
TEST(HostProcess, OnlyTheStandardStreamsReachTheChild) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // F_DUPFD copies to descriptors at or above 900 and 700, far above the standard streams,
    // without close-on-exec.
    const int high_socket = ::fcntl(pair[0], F_DUPFD, 900);
    const int file = ::open("/etc/hostname", O_RDONLY);
    const int out_file = ::open("/dev/null", O_WRONLY);
    const int high_out = ::fcntl(out_file, F_DUPFD, 700);
    ASSERT_GE(high_socket, 900);
    ASSERT_GE(file, 0);
    ASSERT_GE(high_out, 700);
    for (bool dies_with_us : {false, true}) {
        SCOPED_TRACE(dies_with_us);
        Command cmd = sh("ls /proc/self/fd/ >&2; echo done");
        cmd.die_with_parent = dies_with_us;
        // The child's stdout comes from a descriptor above 700, so it has to be moved down to 1 in
        // the child.
        cmd.out = Stdio::from_fd(high_out);
        cmd.err = Stdio::pipe();
        auto child = spawn_process(cmd);
        ASSERT_TRUE(child) << child.error().message();
        std::string listing;
        char buf[256];
        // Reads stderr to its end before waiting, so the child cannot block on a full pipe.
        for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;)
            listing.append(buf, n);
        auto status = child->wait({});
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
        // 0, 1 and 2, and the directory ls reads them from.
        std::istringstream in(listing);
        std::vector<int> fds;
        for (int fd; in >> fd;) fds.push_back(fd);
        // Any leaked descriptor would make the count larger than four.
        ASSERT_EQ(fds.size(), 4u) << listing;
        EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(fds[3], 3) << listing;
    }
    for (int fd : {pair[0], pair[1], high_socket, file, out_file, high_out}) ::close(fd);
}

TEST(HostProcess, WaitEndsOnStopAndNeverKills) {
    auto child = spawn_process(Command("sleep").arg("30"));
    ASSERT_TRUE(child);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    // The wait returns Cancelled once the stopper thread requests stop, about 100 ms in.
    auto r = child->wait(stop.get_token());
    stopper.join();
    EXPECT_EQ(r.error(), ProcessErrc::Cancelled);
    // A timed wait also returns without ending the child; kill with signal 0 only checks that the
    // child still exists.
    EXPECT_EQ(child->wait({}, 50ms).error(), ProcessErrc::TimedOut);
    EXPECT_EQ(::kill(child->pid(), 0), 0);

    // kill_and_reap both kills and collects, so try_wait then returns the stored status.
    ASSERT_TRUE(child->kill_and_reap());
    auto status = child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->text(), "signal: 9 (SIGKILL)");
    // Collected: the pid no longer names a process of ours.
    EXPECT_NE(::waitpid(child->pid(), nullptr, WNOHANG), child->pid());
}

TEST(HostProcess, DroppingAChildLeavesItRunning) {
    pid_t pid;
    {
        // The child leaves scope here without being waited for.
        auto child = spawn_process(Command("sleep").arg("30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    std::this_thread::sleep_for(50ms);
    // Success of signal 0 means the child still runs after its handle is gone.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);  // the background reaper collects it
}

TEST(HostProcess, KillAndReapOfAChildThatEndedByItself) {
    auto child = spawn_process(sh("exit 4"));
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait_ended({}), true);  // ended, not yet collected
    // kill_and_reap on a child that has already ended still succeeds, and its exit status 4 is
    // kept rather than replaced by a kill.
    EXPECT_TRUE(child->kill_and_reap());
    auto status = child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->text(), "exit status: 4");
}

TEST(HostProcess, CaptureReadsBothStreamsConcurrently) {
    // Each stream is bigger than a pipe's buffer: reading one after the other would deadlock.
    auto run =
        run_capture(sh("head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; exit 7"), {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->err.size(), 300000u);
    EXPECT_EQ(run->out.size(), 200000u);
    EXPECT_EQ(run->status.code(), 7);

    // max_bytes keeps only the first 1000 bytes, while the child still runs to a successful end.
    auto capped = run_capture(sh("head -c 300000 /dev/zero"), {}, {.max_bytes = 1000});
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->out.size(), 1000u);
    EXPECT_TRUE(capped->status.success());
}

// The limit, not the child's end, ends the wait: the child (which would run for a minute) still
// runs when the run returns.
TEST(HostProcess, CaptureTimeLimitLeavesTheChildRunning) {
    const auto dir = temp_dir();
    const auto t0 = std::chrono::steady_clock::now();
    // The shell writes its pid to a file, and exec then gives that pid to sleep.
    auto run = run_capture(sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 60"), {},
                           {.limit = 300ms});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(run.error(), ProcessErrc::TimedOut);
    // On a busy machine the shell may write its pid only now.
    pid_t pid = 0;
    // Polls for up to about 30 s.
    for (int i = 0; i < 300 && pid <= 0; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        std::ifstream(dir / "pid") >> pid;
    }
    ASSERT_GT(pid, 0);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string state;
    // Skips past the parenthesised command name to read the state letter; Z would mean the child
    // had ended.
    stat.ignore(1024, ')') >> state;
    EXPECT_TRUE(state != "" && state != "Z") << "the child ended before the run returned";
    // The elapsed time is printed for information only and is not checked.
    std::cout << "the run returned after " << std::chrono::duration<double>(took).count() << " s\n";
    ::kill(pid, SIGKILL);
    fs::remove_all(dir);
}

TEST(HostProcess, StatusTexts) {
    // Raw wait statuses: exit code in bits 8 to 15, signal in the low 7 bits, 0x80 for a core
    // dump, a low byte of 0x7f for stopped, 0xffff for continued; signal 40 has no name, so only
    // its number is printed.
    struct Case {
        int raw;
        const char* text;
    } cases[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {9, "signal: 9 (SIGKILL)"},
        {6 | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
        {40, "signal: 40"},
        {(19 << 8) | 0x7f, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
        {0xffff, "continued (WIFCONTINUED)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExitStatus{c.raw}.text(), c.text) << c.raw;
}

TEST(HostProcess, Utf8LossyDecoding) {
    struct Case {
        std::string in, out;
        bool valid;
    } cases[] = {
        {"plain", "plain", true},
        {"caf\xC3\xA9", "caf\xC3\xA9", true},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b",
         false},
        // a truncated three-byte sequence is one replacement, then the next character
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x",
         false},
        // surrogates are not UTF-8
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
    };
    // Invalid input yields one replacement per invalid piece, and is_valid_utf8 is false exactly
    // when a replacement was needed; each byte of the surrogate counts as its own piece.
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    }
}

}  // namespace
}  // namespace qv
