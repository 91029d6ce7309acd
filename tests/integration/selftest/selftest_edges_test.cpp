// What crosses the real program's edges during a self-test against the stand-in: the descriptors
// its children start with, and a standard error that nobody reads any more.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../host_support.h"
#include "base/json.h"
#include "base/process.h"

namespace qv {
namespace {

using namespace testing_host;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(QV_SOURCE_DIR) / "tests/integration/selftest-fixtures";

// One descriptor table as `ls -l /proc/PID/fd` printed it: descriptor number to what it is
// ("socket:[123]", "pipe:[456]", a path...).
using FdTable = std::map<int, std::string>;

FdTable parse_listing(const std::string& text) {
    FdTable table;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t blank = line.rfind(' ', arrow - 1);
        table[std::stoi(line.substr(blank + 1, arrow - blank - 1))] = line.substr(arrow + 4);
    }
    return table;
}

// What a program the test program started holds beyond its standard streams: the listing's own
// directory (ls reading /proc/self/fd) is not inherited and left out.
FdTable inherited_extras(const FdTable& child) {
    FdTable extras;
    for (const auto& [fd, what] : child) {
        if (fd <= 2) continue;
        if (what.starts_with("/proc/") && what.ends_with("/fd")) continue;
        extras[fd] = what;
    }
    return extras;
}

std::string shown(const FdTable& table) {
    std::string out;
    for (const auto& [fd, what] : table) out += " " + std::to_string(fd) + "=" + what;
    return out.empty() ? " (none)" : out;
}

struct SelfTestEdges : ::testing::Test {
    TempDir home;

    Command program(std::vector<std::string> args, const std::string& path_first) {
        Command cmd(QV_DESKTOP_EXE);
        cmd.args = std::move(args);
        cmd.cwd = home.path;
        cmd.set_env("HOME", home.path.string());
        cmd.set_env("SHELL", "/bin/false");
        cmd.set_env("PATH", path_first + kFixtures.string() + ":" + std::getenv("PATH"));
        for (auto v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "QUARNVALE_CONFIG"}) cmd.remove_env(v);
        cmd.set_env("QUARNVALE_STANDIN_LOG", (home / "requests.log").string());
        cmd.in = Stdio::null();
        return cmd;
    }
    pid_t server_pid() {
        auto saved = parse_json_strict(read_file(home / ".config/quarnvale/client.json"));
        return saved && saved->contains("pid") ? (*saved)["pid"].get<pid_t>() : 0;
    }
    void TearDown() override {
        // A failed run leaves the server it started running on purpose.
        if (pid_t pid = server_pid(); pid > 0) ::kill(pid, SIGKILL);
    }
};

// `quarnvale up` and the agent's tool are wrappers that list the descriptors they were started
// with, and their parent's at the same moment, then run the real thing. They may hold their
// standard streams and nothing else: not the program's connection to the server, its pipes, its
// socket pairs or its files.
TEST_F(SelfTestEdges, ChildrenStartWithTheirStandardStreamsOnly) {
    const fs::path dumps = home / "fds";
    fs::create_directories(dumps);
    const std::string wrapper =
        "#!/bin/sh\n"
        "n=\"" +
        dumps.string() +
        "/$(basename \"$0\")-$$\"\n"
        "ls -l /proc/self/fd > \"$n.child\"\n"
        "ls -l \"/proc/$PPID/fd\" > \"$n.parent\"\n"
        "echo \"$PPID $*\" > \"$n.args\"\n"
        "exec \"$(dirname \"$0\")/real/$(basename \"$0\")\" \"$@\"\n";
    write_file(home / ".local/bin/quarnvale", wrapper, true);
    install_standin(home / ".local/bin/real/quarnvale");
    write_file(home / "tools/claude", wrapper, true);
    write_file(home / "tools/real/claude", read_file(kFixtures / "claude"), true);

    Command cmd = program({"--agent", "claude-code", "--self-test", "out.json"},
                          (home / "tools").string() + ":");
    auto ran = run_capture(cmd, {}, CaptureOptions{std::chrono::milliseconds(240s)});
    ASSERT_TRUE(ran) << ran.error().message();
    const pid_t program_pid = [&] {
        // Every wrapper the program started itself names it as its parent.
        for (const auto& e : fs::directory_iterator(dumps)) {
            if (e.path().extension() != ".args") continue;
            std::istringstream args(read_file(e.path()));
            pid_t ppid = 0;
            std::string first;
            args >> ppid >> first;
            if (first == "up") return ppid;
        }
        return pid_t(0);
    }();
    EXPECT_EQ(ran->status.code(), 0) << ran->err;
    ASSERT_GT(program_pid, 0) << "quarnvale up never ran:\n" << ran->err;

    std::set<std::string> seen;  // "quarnvale up", "claude mcp add", ...
    for (const auto& e : fs::directory_iterator(dumps)) {
        if (e.path().extension() != ".args") continue;
        fs::path base = e.path();
        base.replace_extension();
        std::istringstream args_in(read_file(e.path()));
        pid_t ppid = 0;
        args_in >> ppid;
        std::string args;
        std::getline(args_in, args);
        const std::string name =
            base.filename().string().substr(0, base.filename().string().find('-'));
        const std::string call = name + args;
        SCOPED_TRACE(call);
        const FdTable child = parse_listing(read_file(base.string() + ".child"));
        ASSERT_FALSE(child.empty());
        EXPECT_EQ(inherited_extras(child), FdTable{})
            << "inherited:" << shown(inherited_extras(child));
        if (ppid != program_pid) continue;  // run through a shell of the program's
        seen.insert(name + " " +
                    args.substr(1, args.find(' ', 1) == std::string::npos ? std::string::npos
                                                                          : args.find(' ', 1) - 1));
        // Nothing of the program's sockets and pipes reaches the child, whatever its number.
        std::set<std::string> ours;
        for (const auto& [fd, what] : parse_listing(read_file(base.string() + ".parent")))
            if (what.starts_with("socket:") || what.starts_with("pipe:")) ours.insert(what);
        for (const auto& [fd, what] : child) {
            if (fd <= 2) continue;  // the streams the program hands over on purpose
            EXPECT_FALSE(ours.contains(what))
                << "descriptor " << fd << " is the program's " << what;
        }
    }
    // The server itself, and the tool both when it is connected and when it is asked.
    EXPECT_TRUE(seen.contains("quarnvale up")) << ran->err;
    EXPECT_TRUE(seen.contains("claude mcp")) << ran->err;
    // The program's own table held sockets at those moments, so the comparison meant something.
    bool program_had_socket = false;
    for (const auto& e : fs::directory_iterator(dumps)) {
        if (e.path().extension() != ".parent") continue;
        for (const auto& [fd, what] : parse_listing(read_file(e.path())))
            program_had_socket = program_had_socket || what.starts_with("socket:");
    }
    EXPECT_TRUE(program_had_socket);
}

// `--self-test out.json 2>&1 | head -1`: standard error is a pipe whose reader goes away after
// the first line. The run goes on without its console, writes its report, stops the server it
// started and ends as it would have.
TEST_F(SelfTestEdges, AClosedStandardErrorDoesNotEndTheRun) {
    install_standin(home / ".local/bin/quarnvale");
    Command cmd = program({"--self-test", "out.json"}, "");
    cmd.out = Stdio::null();
    cmd.err = Stdio::pipe();
    auto spawned = spawn_process(cmd);
    ASSERT_TRUE(spawned) << spawned.error().message();
    Child child = std::move(*spawned);
    int reader = child.take_stderr();
    std::string first;
    char c;
    while (::read(reader, &c, 1) == 1 && c != '\n') first += c;
    ::close(reader);
    EXPECT_EQ(first, "[self-test] prepare: Getting Linux ready (native)");

    auto status = child.wait({}, std::chrono::milliseconds(240s));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->text(), "exit status: 0");
    auto report = parse_json_strict(read_file(home / "out.json"));
    ASSERT_TRUE(report) << "no report";
    EXPECT_EQ((*report)["ok"], true);
    EXPECT_EQ((*report)["steps"].back()["step"], "sandbox deleted");
    // The server the run started is gone with it; only the server's own pid file remains.
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
    EXPECT_TRUE(no_server_remains(home.path));
}

}  // namespace
}  // namespace qv
