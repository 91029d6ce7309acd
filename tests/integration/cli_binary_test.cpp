// The command line's fatal stops, run on the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Result of one run: `status` is the exit code, or -1 when the pipe could not be made or the child
// ended by a signal; `err` holds all the child wrote to standard error.
struct Outcome {
    int status = -1;
    std::string err;
};

// `reader_gone`: standard error is a pipe that nobody reads any more.
Outcome run(const std::vector<std::string>& args, const fs::path& home, bool reader_gone = false) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    // The read end is closed before the fork, so no process holds it and the child's writes to
    // standard error fail with a broken pipe.
    if (reader_gone) close(pipe_fds[0]);
    pid_t child = fork();
    if (child == 0) {
        // Reset SIGPIPE to its default, since an inherited ignored disposition would survive
        // execv; a write to the dead pipe then kills the child unless the binary itself ignores
        // the signal.
        signal(SIGPIPE, SIG_DFL);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        // HOME points at the temporary directory, so any data directory the binary makes lands
        // there; without the display variables, the desktop mode finds no display.
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::vector<char*> argv{const_cast<char*>(QV_DESKTOP_EXE)};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QV_DESKTOP_EXE, argv.data());
        // Reached only if execv failed; _exit skips the test process's own cleanup in the child.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop below never sees end of file.
    close(pipe_fds[1]);
    Outcome out;
    char buf[4096];
    if (!reader_gone) {
        // Drain the pipe before waitpid: a child that fills the pipe buffer would otherwise block
        // forever.
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.err.append(buf, n);
        close(pipe_fds[0]);
    }
    int status = 0;
    waitpid(child, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(CommandLineBinary, FatalStopsBeforeTouchingTheDataDirectory) {
    char tmpl[] = "/tmp/qv-cli-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must end with status 101 and exactly this text; the third argument list holds a
    // byte that is not valid UTF-8.
    const Case cases[] = {
        {{"--self-test", "out.json", "--agent", "nobody"}, "unknown agent nobody\n"},
        {{"--agent", "Claude-Code", "--self-test"}, "unknown agent Claude-Code\n"},
        {{"--self-test", "bad\xff"}, "argument 2 is not valid unicode: \"bad\xEF\xBF\xBD\"\n"},
    };
    for (const Case& c : cases) {
        Outcome o = run(c.args, home);
        EXPECT_EQ(o.status, 101) << c.message;
        EXPECT_EQ(o.err, c.message);
    }
    EXPECT_FALSE(fs::exists(home / ".local/share/dev.quarnvale.desktop"));
    fs::remove_all(home);
}

TEST(CommandLineBinary, DataDirectoryInTheWayGivesTheSystemsError) {
    char tmpl[] = "/tmp/qv-cli-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    // A plain file sits where the data directory goes, so creating that directory fails with the
    // system's "File exists" text.
    fs::create_directories(home / ".local/share");
    FILE* f = std::fopen((home / ".local/share/dev.quarnvale.desktop").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    Outcome o = run({"--self-test", (home / "out.json").string()}, home);
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.err, "the app's data directory: File exists\n");
    EXPECT_FALSE(fs::exists(home / "out.json"));
    fs::remove_all(home);
}

TEST(CommandLineBinary, NoDisplayIsAFatalStopOfTheDesktopApplication) {
    char tmpl[] = "/tmp/qv-cli-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    // With no display variables, startup fails; rfind at 0 checks only that the text begins with
    // this prefix.
    Outcome o = run({"--self-test=x"}, home);
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.err.rfind("Quarnvale Desktop starts: ", 0), 0u) << o.err;
    fs::remove_all(home);
}

// A console that nobody reads does not change how the program ends: the failed write is
// skipped, in the command line's own stops as in the desktop mode's (whose toolkit happens to
// ignore the signal too, once it is up).
TEST(CommandLineBinary, AClosedStandardErrorChangesNoExitStatus) {
    char tmpl[] = "/tmp/qv-cli-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    // One case per kind of stop named above: the empty list for the desktop mode's, the unknown
    // agent for the command line's.
    const std::vector<std::string> cases[] = {{}, {"--self-test", "x", "--agent", "x"}};
    // The size names the failing case in the message.
    for (const auto& args : cases) EXPECT_EQ(run(args, home, true).status, 101) << args.size();
    fs::remove_all(home);
}

}  // namespace
