// The self-test end to end against the stand-in server in a throw-away HOME: the real program
// where its default limits are quick enough, the run in-process where a limit has to shrink.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../host_support.h"
#include "base/json.h"
#include "base/process.h"
#include "selftest/selftest.h"

namespace qv {
namespace {

using namespace testing_host;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(QV_SOURCE_DIR) / "tests/integration/selftest-fixtures";

// Holds what one run leaves: the exit code (-1 when the program did not run or had no code),
// standard error, and the report parsed from its file (left empty when that is missing or does not
// parse).
struct Outcome {
    int exit_code = -1;
    std::string console;
    Json report;
};

std::vector<Json> request_log(const fs::path& file) {
    std::vector<Json> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        if (auto j = parse_json_strict(line)) lines.push_back(*j);
    }
    return lines;
}

std::vector<std::string> step_names(const Json& report) {
    std::vector<std::string> names;
    for (const auto& s : report["steps"]) names.push_back(s["step"].get<std::string>());
    return names;
}

// Names come in the object's iteration order, which the tests use to pin the report's member
// order.
std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [k, v] : object.items()) names.push_back(k);
    return names;
}

struct SelfTestRun : ::testing::Test {
    TempDir home;
    EnvGuard env;
    // Extra variables are kept as a list so run_program can hand them to the child and run_here
    // can set them in this process.
    std::vector<std::pair<std::string, std::string>> extra_env;

    void SetUp() override {
        install_standin(home / ".local/bin/quarnvale");
        set("QUARNVALE_STANDIN_LOG", (home / "requests.log").string());
    }
    void TearDown() override {
        // A failed run leaves the server it started running on purpose.
        if (pid_t pid = server_pid(); pid > 0) ::kill(pid, SIGKILL);
    }
    void set(const std::string& name, const std::string& value) {
        extra_env.emplace_back(name, value);
    }
    // The pid comes from client.json under HOME. It is 0 when the file is missing, does not parse
    // or has no pid member.
    pid_t server_pid() {
        auto saved = parse_json_strict(read_file(home / ".config/quarnvale/client.json"));
        return saved && saved->contains("pid") ? (*saved)["pid"].get<pid_t>() : 0;
    }
    std::vector<Json> requests() { return request_log(home / "requests.log"); }
    // True when any logged request event has this method and a path starting with the prefix, for
    // example DELETE and "/v1/sandboxes/".
    bool requested(const std::string& method, const std::string& path_prefix) {
        for (const auto& r : requests()) {
            if (r.value("event", "") == "request" && r.value("method", "") == method &&
                r.value("path", "").starts_with(path_prefix))
                return true;
        }
        return false;
    }
    int sandboxes_left() {
        int n = 0;
        for ([[maybe_unused]] auto& e :
             fs::directory_iterator(home / ".local/share/quarnvale-standin/sandboxes"))
            ++n;
        return n;
    }

    // The real program, in the throw-away HOME, with the fixtures' tools first on PATH.
    Command program(std::vector<std::string> args) {
        Command cmd(QV_DESKTOP_EXE);
        cmd.args = std::move(args);
        cmd.cwd = home.path;
        // Variables that could point the program at other places are dropped before HOME, SHELL
        // and PATH are set.
        for (const auto& name : names_pointing_elsewhere()) cmd.remove_env(name);
        cmd.set_env("HOME", home.path.string());
        cmd.set_env("SHELL", "/bin/false");
        cmd.set_env("PATH", kFixtures.string() + ":" + std::getenv("PATH"));
        // The test's own variables are applied last, so they win over anything set above.
        for (auto& [k, v] : extra_env) cmd.set_env(k, v);
        cmd.in = Stdio::null();
        return cmd;
    }
    // report names the file, relative to HOME, that the report is read from. It should match the
    // path given after --self-test.
    Outcome run_program(std::vector<std::string> args, const std::string& report = "out.json") {
        const Command cmd = program(std::move(args));
        auto ran = run_capture(cmd, {}, CaptureOptions{std::chrono::milliseconds(240s)});
        Outcome run;
        if (!ran) {
            ADD_FAILURE() << "the program did not run: " << ran.error().message();
            return run;
        }
        // A run ended by a signal has no exit code and counts as -1.
        run.exit_code = ran->status.code().value_or(-1);
        run.console = ran->err;
        if (auto parsed = parse_json_strict(read_file(home / report))) run.report = *parsed;
        return run;
    }

    // The run in this process, for limits the program keeps at their defaults.
    Outcome run_here(SelfTestTiming timing, std::optional<Agent> agent = std::nullopt) {
        // The in-process run prepares this process's environment the way program() prepares the
        // child's, so both runs see the same HOME and variables.
        for (const auto& name : names_pointing_elsewhere()) env.unset(name);
        env.set("HOME", home.path.string());
        env.set("SHELL", "/bin/false");
        for (auto& [k, v] : extra_env) env.set(k, v);
        const fs::path data = home / ".local/share/dev.quarnvale.desktop";
        fs::create_directories(data);
        SelfTestOptions options{Layer{}, data,    (home / "out.json").string(),
                                agent,   nullptr, timing};
        Outcome run;
        // The boolean result is mapped to the program's exit codes: 0 when the run passed, 1
        // otherwise.
        run.exit_code = run_self_test(options) ? 0 : 1;
        if (auto parsed = parse_json_strict(read_file(home / "out.json"))) run.report = *parsed;
        return run;
    }
};

TEST_F(SelfTestRun, ProgramPassesAgainstTheStandinAndStopsTheServerItStarted) {
    Outcome run = run_program({"--self-test", "out.json"});
    ASSERT_EQ(run.exit_code, 0) << run.console;

    // Console: the progress lines, then one line per step in "[self-test] name: N ms detail".
    std::istringstream lines(run.console);
    std::vector<std::string> console;
    for (std::string l; std::getline(lines, l);) console.push_back(l);
    // At least ten lines are needed: four progress lines at indexes 0-3, then six step lines at
    // indexes 4-9.
    ASSERT_GE(console.size(), 10u) << run.console;
    EXPECT_EQ(console[0], "[self-test] prepare: Getting Linux ready (native)");
    EXPECT_EQ(console[1], "[self-test] check: Looking for quarnvale");
    EXPECT_EQ(console[2], "[self-test] start: Starting quarnvale");
    EXPECT_EQ(console[3], "[self-test] ready: quarnvale is running");
    const char* steps[] = {"quarnvale running", "doctor",         "sandbox created", "shell",
                           "preview",           "sandbox deleted"};
    for (size_t i = 0; i < 6; ++i) {
        // For example "[self-test] doctor: 12 ms ..." matches. The step names go into the pattern
        // as they are; none contains a regex metacharacter.
        const std::regex format("\\[self-test\\] " + std::string(steps[i]) + ": [0-9]+ ms .+");
        EXPECT_TRUE(std::regex_match(console[4 + i], format)) << console[4 + i];
    }
    // The last step, "sandbox deleted", has a null detail, printed as JSON null.
    EXPECT_TRUE(console[9].ends_with(" ms null"));

    // Report: member order, pretty-printed, no final line feed.
    const std::string text = read_file(home / "out.json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    EXPECT_TRUE(text.starts_with("{\n  \"platform\": \"linux\",\n  \"arch\": \"x86_64\",\n"));
    // launchToShellMs sits between steps and ok only when the run reached the shell; the doctor
    // failure below lacks it.
    EXPECT_EQ(member_names(run.report),
              (std::vector<std::string>{"platform", "arch", "layer", "steps", "launchToShellMs",
                                        "ok", "totalMs"}));
    EXPECT_EQ(run.report["layer"], "native");
    EXPECT_EQ(run.report["ok"], true);
    EXPECT_EQ(step_names(run.report), std::vector<std::string>(std::begin(steps), std::end(steps)));
    const Json& running = run.report["steps"][0]["detail"];
    EXPECT_EQ(member_names(running),
              (std::vector<std::string>{"installedNow", "supervised", "url"}));
    EXPECT_EQ(running["supervised"], true);
    EXPECT_EQ(run.report["steps"][2]["detail"]["state"], "running");
    EXPECT_TRUE(run.report["steps"][3]["detail"].get<std::string>().ends_with("quarnvale-42"));
    // The time from launch to the shell is part of the whole run, so it cannot exceed totalMs.
    EXPECT_LE(run.report["launchToShellMs"].get<uint64_t>(), run.report["totalMs"].get<uint64_t>());
    std::cout << "launchToShellMs " << run.report["launchToShellMs"] << " totalMs "
              << run.report["totalMs"] << "\n";

    // The sandbox is gone and the server this run started was killed.
    EXPECT_EQ(sandboxes_left(), 0);
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    // Signal 0 only probes the process; failure with ESRCH means no process has that pid, so the
    // server is gone.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);

    // The sandbox agent was asked with the token, the server with the key only.
    bool saw_terminal = false;
    // Each logged request for the terminal path must carry the token text somewhere in its record.
    for (const auto& r : requests()) {
        if (r.value("event", "") == "request" &&
            r.value("path", "").ends_with("/_quarnvale/terminal")) {
            saw_terminal = true;
            EXPECT_TRUE(r.dump().find("quarnvale-token.") != std::string::npos) << r.dump();
        }
    }
    EXPECT_TRUE(saw_terminal);
}

// Started with standard streams closed, the program must not take those numbers for files of
// its own: a socket that became descriptor 2 would get the console lines, in the middle of a
// request when it is an HTTP connection.
TEST_F(SelfTestRun, ClosedStandardStreamsChangeNothing) {
    // A run with open streams first; its step names are the reference for the closed-stream cases.
    const Outcome open = run_program({"--self-test", "out.json"});
    ASSERT_EQ(open.exit_code, 0) << open.console;
    const struct {
        const char* name;
        const char* redirections;
    } cases[] = {{"all three closed", "<&- >&- 2>&-"}, {"standard error closed", "2>&-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = home / ".local/share/dev.quarnvale.desktop";
        // The report and the data directory are removed before each case, so the report read later
        // is this run's and exists(data) below marks when this run got going.
        fs::remove(home / "out.json");
        fs::remove_all(data);
        // Through a shell that closes them; until it does, all three are the null device.
        Command cmd = program({"--self-test", "out.json"});
        // This runs sh -c 'exec "$0" "$@" <redirections>' with the program as $0. The shell
        // applies the closes, then replaces itself with the program under the same pid.
        cmd.args.insert(cmd.args.begin(),
                        {"-c", std::string("exec \"$0\" \"$@\" ") + c.redirections, cmd.program});
        cmd.program = "/bin/sh";
        cmd.out = cmd.err = Stdio::null();
        auto child = spawn_process(cmd);
        ASSERT_TRUE(child) << child.error().message();
        // What its standard streams were while it ran, other than the null device. Only from
        // when it has made its data directory on: before it runs, the loader uses the free
        // numbers for a moment.
        const std::string fds = "/proc/" + std::to_string(child->pid()) + "/fd/";
        std::set<std::string> streams;
        std::optional<ExitStatus> ended;
        within(240s, [&] {
            // Streams are sampled only after the data directory exists. For example, if fd 2 links
            // to a socket, "2: socket:[...]" enters the set and the case fails.
            for (int fd = 0; fd < 3 && fs::exists(data); ++fd) {
                std::error_code ec;
                const auto target = fs::read_symlink(fds + std::to_string(fd), ec);
                if (!ec && target != "/dev/null")
                    streams.insert(std::to_string(fd) + ": " + target.string());
            }
            // ended is set only once the child has exited, and that also ends the wait in
            // within().
            if (auto done = child->try_wait(); done && *done) ended = **done;
            return ended.has_value();
        });
        ASSERT_TRUE(ended) << "the program did not end";
        EXPECT_EQ(streams, std::set<std::string>{});
        EXPECT_EQ(ended->code(), 0);
        const auto report = parse_json_strict(read_file(home / "out.json"));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->value("ok", false), true) << report->dump();
        EXPECT_EQ(step_names(*report), step_names(open.report));
        // The sandbox is gone and the run stopped the server it started.
        EXPECT_EQ(sandboxes_left(), 0);
        EXPECT_TRUE(no_server_remains(home.path));
    }
}

TEST_F(SelfTestRun, ClaudeCodeRecordsBothAgentSteps) {
    // The option may stand before the mode.
    Outcome run = run_program({"--agent", "claude-code", "--self-test", "out.json"});
    ASSERT_EQ(run.exit_code, 0) << run.console;
    EXPECT_EQ(step_names(run.report),
              (std::vector<std::string>{"quarnvale running", "doctor", "sandbox created", "shell",
                                        "preview", "agent connected", "agent reaches quarnvale",
                                        "sandbox deleted"}));
    const Json& connected = run.report["steps"][5]["detail"];
    EXPECT_EQ(connected["agent"], "Claude Code");
    EXPECT_EQ(member_names(connected["server"]),
              (std::vector<std::string>{"command", "args", "env"}));
    EXPECT_EQ(connected["server"]["command"], (home / ".local/bin/quarnvale").string());
    EXPECT_EQ(run.report["steps"][6]["detail"], "quarnvale: /x/quarnvale mcp - \u2713 Connected");
    // The agent stays connected after the run.
    EXPECT_NE(read_file(home / ".claude.json").find("quarnvale"), std::string::npos);
}

TEST_F(SelfTestRun, CursorIsNeverOpenedAndFailsAsNotConnected) {
    // The word after --self-test is taken as the report path, so this run's report is read from a
    // file named --agent in HOME.
    Outcome run = run_program({"--self-test", "--agent", "cursor"}, "--agent");
    EXPECT_EQ(run.exit_code, 1) << run.console;
    EXPECT_EQ(run.report["error"], "Cursor reads NotFound after connecting");
    // No opened-links file appears under HOME, so nothing was opened for Cursor.
    EXPECT_FALSE(fs::exists(home / "opened-links"));
    EXPECT_EQ(step_names(run.report).back(), "preview");
    // Even after the check fails, the sandbox is deleted.
    EXPECT_TRUE(requested("DELETE", "/v1/sandboxes/"));
    EXPECT_EQ(sandboxes_left(), 0);
    // After a failed run the server stays up.
    EXPECT_EQ(::kill(server_pid(), 0), 0);
}

TEST_F(SelfTestRun, DoctorFailureEndsTheRunAfterTheStart) {
    set("QUARNVALE_STANDIN_DOCTOR", "fail");
    Outcome run = run_program({"--self-test", "out.json"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(step_names(run.report), std::vector<std::string>{"quarnvale running"});
    EXPECT_TRUE(run.report["error"].get<std::string>().starts_with("quarnvale doctor failed ("))
        << run.report["error"];
    // There is no launchToShellMs because the run stopped before the shell, and error comes last,
    // after totalMs.
    EXPECT_EQ(
        member_names(run.report),
        (std::vector<std::string>{"platform", "arch", "layer", "steps", "ok", "totalMs", "error"}));
    // The failure text is in the report only, never on the console.
    EXPECT_EQ(run.console.find("doctor failed"), std::string::npos);
    // No sandbox was ever requested, since the run ended at doctor.
    EXPECT_FALSE(requested("POST", "/v1/sandboxes"));
}

TEST_F(SelfTestRun, FailedDeletionAfterFailedOrPassedChecks) {
    set("QUARNVALE_STANDIN_FAIL_500", "DELETE /v1/sandboxes/.*");
    struct Case {
        std::vector<std::string> args;
        std::string error_prefix;
        std::string error_part;
    };
    // In the first case ChatGPT's check fails first, so its error is reported instead of the
    // deletion's; the empty part matches anywhere. In the second case the checks pass and the
    // deletion's 500 becomes the error.
    const Case cases[] = {
        // The check's failure wins over the deletion's.
        {{"--self-test", "a.json", "--agent", "chatgpt"},
         "ChatGPT reaches only a public HTTPS MCP server; this machine's quarnvale is on loopback",
         ""},
        {{"--self-test", "b.json"}, "DELETE /v1/sandboxes/sb-", ": 500 Internal Server Error {"},
    };
    for (const auto& c : cases) {
        // c.args[1] is each case's own report path, so each case reads its own report.
        Outcome run = run_program(c.args, c.args[1]);
        EXPECT_EQ(run.exit_code, 1);
        const std::string error = run.report["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        EXPECT_EQ(step_names(run.report).back(), "preview");
        // A failed run leaves its server up, so it is killed here before the next case starts one
        // of its own.
        if (pid_t pid = server_pid(); pid > 0) ::kill(pid, SIGKILL);
        EXPECT_TRUE(no_server_remains(home.path));
    }
}

TEST_F(SelfTestRun, ReportInAMissingDirectoryChangesNothing) {
    // Even with the report's directory missing, the run passes, the directory is not created, and
    // the step lines still reach the console.
    Outcome run = run_program({"--self-test", "missing/out.json"}, "missing/out.json");
    EXPECT_EQ(run.exit_code, 0) << run.console;
    EXPECT_FALSE(fs::exists(home / "missing"));
    EXPECT_NE(run.console.find("sandbox deleted"), std::string::npos);
}

TEST_F(SelfTestRun, ServerThatNeverAnswers) {
    set("QUARNVALE_STANDIN_NEVER_READY", "1");
    SelfTestTiming timing;
    // The wait for the server gives up after 2 s, probing every 200 ms with 500 ms per probe; the
    // error text still names ten minutes.
    timing.host.wait_limit = 2s;
    timing.host.poll_pause = 200ms;
    timing.host.probe_timeout = 500ms;
    Outcome run = run_here(timing);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.report["error"], "quarnvale did not answer within 10 minutes of quarnvale up");
    // No step is recorded because the failure comes before "quarnvale running".
    EXPECT_TRUE(run.report["steps"].empty());
    EXPECT_FALSE(run.report.contains("launchToShellMs"));
    // quarnvale up is left running. On a busy machine it may still be writing its credentials.
    pid_t pid = 0;
    // Polls for up to 60 s until client.json holds a pid.
    ASSERT_TRUE(within(60s, [&] { return (pid = server_pid()) > 0; }));
    EXPECT_EQ(::kill(pid, 0), 0);
}

TEST_F(SelfTestRun, SandboxThatNeverRunsIsCheckedAnywayAndDeleted) {
    set("QUARNVALE_STANDIN_BOOT_DELAY", "1000");
    SelfTestTiming timing;
    // With a 1 s sandbox wait, the run goes on to the shell while the sandbox still reports
    // "starting", and the terminal connection fails.
    timing.sandbox_wait = 1s;
    Outcome run = run_here(timing);
    EXPECT_EQ(run.exit_code, 1);
    ASSERT_EQ(step_names(run.report),
              (std::vector<std::string>{"quarnvale running", "doctor", "sandbox created"}));
    EXPECT_EQ(run.report["steps"][2]["detail"]["state"], "starting");
    const std::string error = run.report["error"];
    EXPECT_TRUE(error.starts_with("terminal ws://127.0.0.1:")) << error;
    EXPECT_TRUE(requested("DELETE", "/v1/sandboxes/sb-"));
    EXPECT_EQ(sandboxes_left(), 0);
}

// Something else holds port 8080 and answers without the page.
struct Squatter {
    // Stays -1 when bind or listen failed, for example when another socket already holds port
    // 8080.
    int fd = -1;
    std::jthread thread;
    Squatter() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8080);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        // Each connection gets one recv and then the fixed reply. The loop ends when accept fails
        // or a stop is requested.
        thread = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                // Content-Length 4 matches "nope". sizeof reply - 1 leaves out the terminating
                // NUL, and MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
                const char reply[] =
                    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nnope";
                (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~Squatter() {
        if (fd >= 0) {
            // shutdown makes the blocked accept fail, so the thread returns; the jthread member
            // joins when it is destroyed after this body.
            thread.request_stop();
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
};

TEST_F(SelfTestRun, PreviewThatNeverServesThePage) {
    Squatter squatter;
    ASSERT_GE(squatter.fd, 0) << "port 8080 is taken on this machine";
    SelfTestTiming timing;
    // Three attempts 50 ms apart keep the failing preview short.
    timing.preview_attempts = 3;
    timing.preview_pause = 50ms;
    Outcome run = run_here(timing);
    EXPECT_EQ(run.exit_code, 1);
    const std::string error = run.report["error"];
    EXPECT_TRUE(error.starts_with("the preview at http://127.0.0.1:")) << error;
    // The error carries the squatter's last answer, "200 OK nope", followed by the server process
    // and its output.
    EXPECT_NE(error.find(" never served the page; it last answered 200 OK nope; server process {"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("; its output "), std::string::npos);
    // launchToShellMs is present because the shell step passed before the preview failed.
    EXPECT_EQ(member_names(run.report),
              (std::vector<std::string>{"platform", "arch", "layer", "steps", "launchToShellMs",
                                        "ok", "totalMs", "error"}));
    // The preview failed and is not recorded, so shell is the last step.
    EXPECT_EQ(step_names(run.report).back(), "shell");
    EXPECT_TRUE(requested("DELETE", "/v1/sandboxes/sb-"));
}

}  // namespace
}  // namespace qv
