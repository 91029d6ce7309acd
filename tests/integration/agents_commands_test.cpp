// The agent commands against fake agent tools, each run in a fresh child process of this test
// program: the search path is computed once per process, and the tests need a different one
// (and a different HOME) every time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "agents/config_file.h"
#include "agents/connect.h"
#include "agents/detect.h"
#include "agents/runner.h"
#include "app/app.h"
#include "app/commands.h"
#include "base/process.h"
#include "host/child_env.h"
#include "host_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// ---- the child side -------------------------------------------------------------------------

std::string run_scenario(const std::string& scenario) {
    // The default layer is used unless QV_AGENTS_LAYER starts with "lima:". The text after those
    // five characters becomes the layer's path, so "lima:/data" gives "/data". Machine::command
    // always sets the variable, and its empty default does not match the prefix.
    Layer layer;
    if (const char* l = std::getenv("QV_AGENTS_LAYER");
        l && std::string_view(l).starts_with("lima:")) {
        layer = Layer{Layer::Kind::Lima, std::string(l + 5)};
    }
    // Flattens an expected result into the one line the parent compares: "ok " plus the value, or
    // "err " plus the error text.
    auto answer = [](const std::expected<std::string, std::string>& r) {
        return r ? "ok " + *r : "err " + r.error();
    };
    // Everything after the first colon. For a scenario without a colon, such as "list", find gives
    // npos, and npos + 1 wraps to 0, so arg is the whole string; those branches never read it.
    auto arg = scenario.substr(scenario.find(':') + 1);
    if (scenario == "list") return agents_list_command();
    if (scenario == "mcp") return mcp_server_command(layer);
    if (scenario.starts_with("connect:")) {
        // Connecting may need to open a link: the callback hands it to the system opener along
        // with the application's data directory. The Cursor test finds the opener's full report
        // under XDG_DATA_HOME, which the parent points into the machine's root.
        return answer(agent_connect_command(layer, arg, [](const std::string& url) {
            return open_url_with_system_opener(url, app_data_dir());
        }));
    }
    if (scenario.starts_with("disconnect:")) return answer(agent_disconnect_command(arg));
    if (scenario.starts_with("dispatch:")) {
        // Through the application's command handler, as the page calls it.
        App app;
        // Both the resolve and the reject callback hold the promise through this shared pointer.
        // It stays alive for whichever of them runs, even after the 60-second wait below has given
        // up and this function has returned.
        auto answer = std::make_shared<std::promise<std::string>>();
        // An unset or empty QV_AGENTS_ARGS is sent as the empty object "{}".
        // ThroughTheCommandHandler uses that to check the error for a missing `id`.
        const char* args = std::getenv("QV_AGENTS_ARGS");
        CommandCall call(
            arg, Json::parse(args && *args ? args : "{}"),
            [answer](std::string text) { answer->set_value("resolve " + text); },
            [answer](std::string text) { answer->set_value("reject " + text); }, nullptr);
        // The dispatcher reports whether it knows the command at all. Only a known command will
        // later resolve or reject the promise.
        if (!host_commands_dispatch(app, std::move(call))) return "not handled";
        auto future = answer->get_future();
        // The handler may answer later or from another thread, so the child blocks here. It waits
        // at most a minute before giving up with "no answer".
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return "no answer";
        return future.get();
    }
    if (scenario.starts_with("run:")) {
        // Runs `arg` as a program with the two fixed arguments "first" and "second". ToolRunner
        // expects to see them echoed back and named in failure messages.
        auto run = run_agent_command(arg, {"first", "second"});
        return run ? "ok " + *run : "err " + run.error().text();
    }
    if (scenario.starts_with("find:")) {
        // Prints the full path that the search-path lookup picked, or "none". SearchPathRules
        // checks directories, empty elements, links and dangling links through this.
        auto found = find_on_path(arg);
        return found ? found->native() : "none";
    }
    return "unknown scenario";
}

// Does nothing in a normal run; the parent tests start this program again with this one test
// selected and the scenario in the environment.
TEST(AgentsChild, RunsTheScenarioItIsGiven) {
    // Both variables are set only by Machine::command. In an ordinary test run neither exists, so
    // this test passes without doing anything.
    const char* scenario = std::getenv("QV_AGENTS_SCENARIO");
    const char* result = std::getenv("QV_AGENTS_RESULT");
    if (!scenario || !result) return;
    // The answer is written in binary mode, so the parent's byte-exact comparisons see exactly
    // what run_scenario returned.
    std::ofstream(result, std::ios::binary) << run_scenario(scenario);
}

// ---- the parent side ------------------------------------------------------------------------

std::string slurp(const fs::path& p) {
    // A file that cannot be opened yields an empty string, because inserting a buffer that has no
    // characters leaves the stream empty. Machine::run and calls() rely on that when the child
    // wrote nothing.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // A failed stat is reported but still returns the zeroed mode, so the caller's comparison
    // fails as well.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type
    // bits. A 0600 regular file therefore compares equal to 0600u.
    return st.st_mode & 07777;
}

// A throw-away machine: a home, a configuration directory, a bin directory with the chosen fake
// tools, and the log the fakes append their command lines to.
struct Machine {
    fs::path root, home, config, bin, log;
    std::string path_env;
    // Holds the config path by default. DetectionTable sets a relative value, and an empty
    // optional makes the child run without XDG_CONFIG_HOME at all.
    std::optional<std::string> xdg_config_home;
    // A space-separated list of "tool:argument" or bare tool names. The fakes read it through
    // FAKE_FAIL, for example "claude:remove codex:add".
    std::string fail;  // FAKE_FAIL: which fake runs fail ("claude:add", "xdg-open", ...)
    // Passed as QV_AGENTS_LAYER: empty means the default layer, and "lima:<path>" means the Lima
    // layer.
    std::string layer;
    // Extra variables applied after the fixed ones, so they can replace PATH or bring back
    // APPIMAGE. They cannot change the scenario or result variables, which are set after them.
    std::vector<std::pair<std::string, std::string>> env;

    Machine() {
        char tmpl[] = "/tmp/qv-agents-it-XXXXXX";
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so parallel
        // tests get separate roots.
        root = mkdtemp(tmpl);
        home = root / "home";
        config = root / "config";
        bin = root / "bin";
        log = root / "calls.log";
        // The config directory is deliberately not created. DisconnectWithoutAFileCreatesNothing
        // checks that it still does not exist afterwards.
        fs::create_directories(home);
        fs::create_directories(bin);
        // The machine's bin comes first, so a fake tool shadows any real one in /usr/bin or /bin.
        path_env = bin.native() + ":/usr/bin:/bin";
        xdg_config_home = config.native();
    }
    // Removes the root with everything in it: home, config, bin, data and the log.
    ~Machine() { testing_host::remove_home(root); }

    void install(std::initializer_list<const char*> fakes) {
        for (const char* name : fakes) {
            // Copies a fake from the source tree. Overwriting lets a test install the same fake
            // twice without an error.
            fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fakes/agents" / name, bin / name,
                          fs::copy_options::overwrite_existing);
        }
    }
    fs::path write(const fs::path& path, const std::string& text) {
        // Creates missing parent directories first and returns the path, so callers can keep it,
        // as in `fs::path file = m.write(...)`.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string run(const std::string& scenario) {
        fs::path result = root / "result";
        // The previous answer is removed first. A child that writes nothing then reads back as ""
        // rather than as the last scenario's answer.
        fs::remove(result);
        auto run = run_capture(command(scenario, result), {});
        // The child is this test program again, so a failing child test means the scenario crashed
        // or failed an expectation. Its output is shown to explain why.
        EXPECT_TRUE(run && run->status.success()) << (run ? run->out + run->err : "spawn failed");
        return slurp(result);
    }
    // This program again, running `scenario` on this machine and writing its answer to `result`.
    Command command(const std::string& scenario, const fs::path& result) {
        // /proc/self/exe starts the same test binary again, and the filter limits that run to the
        // single child test.
        Command cmd("/proc/self/exe");
        cmd.arg("--gtest_filter=AgentsChild.RunsTheScenarioItIsGiven");
        cmd.set_env("HOME", home.native());
        if (xdg_config_home)
            cmd.set_env("XDG_CONFIG_HOME", *xdg_config_home);
        else
            cmd.remove_env("XDG_CONFIG_HOME");
        cmd.set_env("PATH", path_env);
        cmd.set_env("XDG_DATA_HOME", (root / "data").native());
        // The login shell's PATH would come first otherwise.
        cmd.set_env("SHELL", "/bin/false");
        // Removed so that the child behaves as it would outside an AppImage.
        // ToolsRunInTheCleanChildEnvironment adds it back through `env` to test the tool
        // environment.
        cmd.remove_env("APPIMAGE");
        cmd.set_env("FAKE_LOG", log.native());
        cmd.set_env("FAKE_FAIL", fail);
        cmd.set_env("QV_AGENTS_LAYER", layer);
        for (const auto& [name, value] : env) cmd.set_env(name, value);
        // The scenario and result path come last, so no entry in `env` can override them.
        cmd.set_env("QV_AGENTS_SCENARIO", scenario);
        cmd.set_env("QV_AGENTS_RESULT", result.native());
        // The child gets an empty standard input, so nothing it runs can wait for the test's
        // terminal.
        cmd.in = Stdio::null();
        return cmd;
    }
    // The fakes' command lines, one per run, arguments joined by tabs.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // Each fake appends one tab-joined line per run. A run that never reached a fake adds
        // nothing, and a missing log gives an empty list.
        std::istringstream in(slurp(log));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string h() const { return home.native(); }
    // One state per agent, in the list's order: claude-code, claude-desktop, cursor, vs-code,
    // codex, chatgpt. DetectionTable compares whole vectors in this order.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& row : Json::parse(run("list"))) out.push_back(row["state"]);
        return out;
    }
};

using States = std::vector<std::string>;

TEST(AgentsCommands, ListOnAnEmptyMachine) {
    Machine m;
    // Without programs or files every agent is "not-found", except chatgpt, which is
    // "needs-remote" whatever is on the machine.
    EXPECT_EQ(
        m.run("list"),
        R"([{"agent":"claude-code","name":"Claude Code","state":"not-found","how":"claude mcp add"},)"
        R"({"agent":"claude-desktop","name":"Claude Desktop","state":"not-found","how":"claude_desktop_config.json"},)"
        R"({"agent":"cursor","name":"Cursor","state":"not-found","how":"Cursor's install link"},)"
        R"({"agent":"vs-code","name":"VS Code","state":"not-found","how":"code --add-mcp"},)"
        R"({"agent":"codex","name":"Codex","state":"not-found","how":"codex mcp add"},)"
        R"({"agent":"chatgpt","name":"ChatGPT","state":"needs-remote","how":"needs a public MCP endpoint"}])");
}

TEST(AgentsCommands, DetectionTable) {
    // The entry's value is null: the name alone counts as connected, whatever it maps to.
    const std::string entry = R"({"mcpServers":{"quarnvale":null}})";
    struct Case {
        const char* what;
        std::function<void(Machine&)> setup;
        States states;
    } cases[] = {
        {"programs on the search path (cursor without execute permission)",
         [](Machine& m) {
             m.install({"claude", "code", "codex"});
             // An empty file without execute permission: cursor stays "not-found", so a program
             // needs the execute bit to count as found.
             m.write(m.bin / "cursor", "");
         },
         {"found", "not-found", "found", "found", "found", "needs-remote"}},
        {"every configuration names the server, no programs",
         [&](Machine& m) {
             m.write(m.home / ".claude.json", entry);
             m.write(m.config / "Claude/claude_desktop_config.json", entry);
             m.write(m.home / ".cursor/mcp.json", entry);
             // The vs-code file keeps its servers under "servers", not "mcpServers". Here too the
             // value's shape does not matter.
             m.write(m.config / "Code/User/mcp.json", R"({"servers":{"quarnvale":"x"}})");
             m.write(m.home / ".codex/config.toml", "[mcp_servers.quarnvale]\n");
         },
         {"connected", "connected", "connected", "connected", "connected", "needs-remote"}},
        {"files present without the entry",
         [](Machine& m) {
             m.write(m.home / ".claude.json", R"({"mcpServers":{}})");
             m.write(m.config / "Claude/claude_desktop_config.json", R"({"mcpServers":[]})");
             m.write(m.home / ".cursor/mcp.json", R"({"servers":{"quarnvale":{}}})");
             m.write(m.config / "Code/User/mcp.json", R"({"mcpServers":{"quarnvale":{}}})");
             m.write(m.home / ".codex/config.toml", "[mcp_servers.other]\n");
         },
         {"not-found", "found", "found", "not-found", "not-found", "needs-remote"}},
        {"malformed files: the quoted name counts except for Claude Code",
         [](Machine& m) {
             m.install({"claude"});
             m.write(m.home / ".claude.json", R"({"mcpServers":{"quarnvale":{}},})");
             m.write(m.config / "Claude/claude_desktop_config.json", "{\n// \"quarnvale\"\n}");
             m.write(m.home / ".cursor/mcp.json", "{\n// quarnvale\n}");
             // The file ends in the byte 0xff, and its agent stays "not-found" although the quoted
             // name appears in it.
             m.write(m.config / "Code/User/mcp.json", "{\"servers\":{\"quarnvale\":{},},}\xff");
             // Leading blanks and a trailing tab and CR around the table header still count as
             // connected.
             m.write(m.home / ".codex/config.toml", " \t[mcp_servers.quarnvale]\t\r\n");
         },
         {"found", "connected", "found", "not-found", "connected", "needs-remote"}},
        {"codex header lines that do not count; .cursor as a file",
         [](Machine& m) {
             m.write(m.home / ".codex/config.toml",
                     "[mcp_servers.quarnvale] # "
                     "c\n[mcp_servers.\"quarnvale\"]\n[mcp_servers.quarnvale.env]\n");
             // .cursor as a plain file instead of a directory leaves cursor "not-found".
             m.write(m.home / ".cursor", "");
         },
         {"not-found", "not-found", "not-found", "not-found", "not-found", "needs-remote"}},
        {"a relative XDG_CONFIG_HOME is ignored for ~/.config",
         [&](Machine& m) {
             // With a relative XDG_CONFIG_HOME the two agents that look in the config directory
             // read under ~/.config instead. The others do not use it.
             m.xdg_config_home = "relative/config";
             m.write(m.home / ".config/Claude/claude_desktop_config.json", entry);
             m.write(m.home / ".config/Code/User/mcp.json", R"({"servers":{"quarnvale":{}}})");
         },
         {"not-found", "connected", "not-found", "connected", "not-found", "needs-remote"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh machine, so no file or fake leaks from one case into the next.
        Machine m;
        c.setup(m);
        EXPECT_EQ(m.states(), c.states);
    }
}

TEST(AgentsCommands, SearchPathRules) {
    Machine m;
    fs::create_directories(m.root / "one");
    fs::create_directories(m.root / "two");
    fs::create_directories(m.root / "one/claude");  // a directory does not count
    m.write(m.root / "two/claude", "");
    // The empty element between "::" is passed over, and so is the directory named claude in
    // "one". The trailing slash of "two/" does not double in the answer.
    m.path_env = (m.root / "one").native() + "::" + (m.root / "two/").native() + ":/usr/bin:/bin";
    EXPECT_EQ(m.run("find:claude"), (m.root / "two/claude").native());

    fs::create_symlink(m.root / "two/claude", m.bin / "claude");
    m.path_env = m.bin.native() + ":" + (m.root / "two").native();
    // The answer is the link's own path in bin, not the target in "two".
    EXPECT_EQ(m.run("find:claude"), (m.bin / "claude").native());  // the link's own path
    fs::remove(m.root / "two/claude");
    EXPECT_EQ(m.run("find:claude"), "none");  // a dangling link does not count
}

TEST(AgentsCommands, ConnectRunsTheToolsWithExactCommandLines) {
    Machine m;
    m.install({"claude", "code", "codex"});
    const std::string server = m.h() + "/.local/bin/quarnvale";
    // Neither claude-code, vs-code nor codex asks for an opened link or a restart after
    // connecting.
    const std::string no_restart = R"(,"open":null,"restart":false})";

    EXPECT_EQ(m.run("connect:claude-code"), R"(ok {"state":"connected")" + no_restart);
    // vs-code answers "found", not "connected": detection after the add does not find its entry.
    EXPECT_EQ(m.run("connect:vs-code"), R"(ok {"state":"found")" + no_restart);
    EXPECT_EQ(m.run("connect:codex"), R"(ok {"state":"connected")" + no_restart);
    // claude and codex first remove any old entry and then add the new one, while code only adds.
    // The server is ~/.local/bin/quarnvale started with the argument "mcp".
    EXPECT_EQ(m.calls(), (std::vector<std::string>{
                             "claude\tmcp\tremove\t--scope\tuser\tquarnvale",
                             "claude\tmcp\tadd\tquarnvale\t--scope\tuser\t--\t" + server + "\tmcp",
                             "code\t--add-mcp\t{\"command\":\"" + server +
                                 "\",\"args\":[\"mcp\"],\"name\":\"quarnvale\",\"type\":\"stdio\"}",
                             "codex\tmcp\tremove\tquarnvale",
                             "codex\tmcp\tadd\tquarnvale\t--\t" + server + "\tmcp",
                         }));
}

TEST(AgentsCommands, ConnectOnTheLimaLayerPassesLimaHome) {
    Machine m;
    m.install({"code", "codex"});
    m.layer = "lima:/data";
    const std::string lima = "LIMA_HOME=" + m.h() + "/.quarnvale-lima";
    m.run("connect:codex");
    m.run("connect:vs-code");
    auto calls = m.calls();
    // Three calls: the codex removal, the codex add, and the single code add.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(
        calls[1].starts_with("codex\tmcp\tadd\tquarnvale\t--env\t" + lima + "\t--\t/data/lima-"))
        << calls[1];
    // "$HOME" is passed in quotes, unexpanded, for the sh started by the tool to expand when it
    // runs.
    EXPECT_TRUE(calls[1].ends_with("\tsh\t-c\texec \"$HOME/.local/bin/quarnvale\" mcp"))
        << calls[1];
    EXPECT_NE(calls[2].find(R"(,"env":{"LIMA_HOME":")" + m.h() +
                            R"(/.quarnvale-lima"},"name":"quarnvale","type":"stdio"})"),
              std::string::npos)
        << calls[2];
}

TEST(AgentsCommands, ConnectFailures) {
    Machine m;
    const std::string bin = m.bin.native();
    // Agent ids are matched exactly, so the capitalised id is unknown.
    EXPECT_EQ(m.run("connect:Claude-Code"), "err unknown agent");
    EXPECT_EQ(m.run("connect:chatgpt"),
              "err ChatGPT reaches only a public HTTPS MCP server; this machine's quarnvale is on "
              "loopback");
    EXPECT_EQ(m.run("connect:claude-code"), "err claude is not on this machine");
    EXPECT_EQ(m.run("connect:vs-code"), "err code is not on this machine");
    EXPECT_EQ(m.run("connect:codex"), "err codex is not on this machine");
    // None of the failures above ran a tool or wrote into home.
    EXPECT_TRUE(m.calls().empty());
    EXPECT_TRUE(fs::is_empty(m.home));

    m.install({"claude", "code", "codex"});
    m.fail = "claude:remove codex:add code:--add-mcp";
    // A failing removal is ignored; a failing add ends the command with the whole output.
    EXPECT_EQ(m.run("connect:claude-code"),
              R"(ok {"state":"connected","open":null,"restart":false})");
    // Once the add fails, the error names the tool by its full path and the "mcp" subcommand,
    // followed by the tool's standard output and then its standard error.
    EXPECT_EQ(m.run("connect:codex"), "err " + bin + "/codex mcp failed: out:add\nerr:add\n");
    EXPECT_EQ(m.run("connect:vs-code"),
              "err " + bin + "/code --add-mcp failed: out:--add-mcp\nerr:--add-mcp\n");

    // After a successful removal a failing add leaves no entry behind.
    m.fail = "claude:add";
    EXPECT_EQ(m.run("connect:claude-code"),
              "err " + bin + "/claude mcp failed: out:add\nerr:add\n");
    // The fake's successful removal left the file with no entries, and the failed add put nothing
    // back.
    EXPECT_EQ(slurp(m.home / ".claude.json"), R"({"mcpServers":{}})");

    // A tool that cannot be started.
    fs::permissions(m.bin / "claude", fs::perms::owner_read | fs::perms::owner_write);
    // With its execute bit gone, the tool cannot be started, and the answer carries the operating
    // system's error with code 13.
    EXPECT_EQ(m.run("connect:claude-code"),
              "err " + bin + "/claude: Permission denied (os error 13)");
}

TEST(AgentsCommands, ConnectCursorOpensItsLink) {
    Machine m;
    m.install({"xdg-open"});
    std::string server = m.h() + "/.local/bin/quarnvale";
    std::string link = cursor_install_link(McpServer{server, {"mcp"}, {}});
    // cursor is connected through an install link: the state reports only whether ~/.cursor
    // exists, and no tool other than the opener runs.
    EXPECT_EQ(m.run("connect:cursor"),
              R"(ok {"state":"not-found","open":")" + link + R"(","restart":false})");
    fs::create_directories(m.home / ".cursor");
    EXPECT_EQ(m.run("connect:cursor"),
              R"(ok {"state":"found","open":")" + link + R"(","restart":false})");
    EXPECT_EQ(m.calls(), (std::vector<std::string>{"xdg-open\t" + link, "xdg-open\t" + link}));
    // Opening the link writes nothing into ~/.cursor itself.
    EXPECT_FALSE(fs::exists(m.home / ".cursor/mcp.json"));

    // A failing opener's report is cut to its first lines; the whole of it stays in the log.
    m.fail = "xdg-open";
    // The answer keeps the first three lines of the opener's report after its exit status.
    EXPECT_EQ(m.run("connect:cursor"),
              "err xdg-open failed (exit status: 4): no handler for the link\n"
              "detail line 2 of the opener's report\ndetail line 3 of the opener's report");
    EXPECT_NE(slurp(m.root / "data/dev.quarnvale.desktop/opener.log").find("detail line 15"),
              std::string::npos);
}

TEST(AgentsCommands, ConnectCursorDoesNotWaitForWhatTheOpenerLaunches) {
    Machine m;
    m.install({"xdg-open"});
    const fs::path child_pid = m.root / "launched.pid";
    // Makes the fake opener start a long-lived child and record its pid in that file.
    m.env.emplace_back("FAKE_OPENER_CHILD", child_pid.native());
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = m.run("connect:cursor");
    const auto took = std::chrono::steady_clock::now() - started;
    // The launched program holds the opener's output for a minute; the answer did not wait for
    // it when it still runs.
    const pid_t pid = std::atoi(slurp(child_pid).c_str());
    ASSERT_GT(pid, 0);
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ')', because the command name inside the parentheses may
    // itself hold spaces or parentheses. For "123 (xdg-open) S ..." the 'S' sits two characters
    // after that ')'.
    const auto state = stat.rfind(')');
    // 'Z' means the launched program had already ended when this was read. A missing /proc entry
    // reads as "", so rfind fails and this expectation fails too.
    EXPECT_TRUE(state != std::string::npos && stat.size() > state + 2 && stat[state + 2] != 'Z')
        << "the answer came after the launched program ended";
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(answer.starts_with(R"(ok {"state":"not-found","open":"cursor://)")) << answer;
    std::cout << "answered after " << std::chrono::duration<double>(took).count() << " s\n";
}

const char* kDesktopBefore =
    R"({"globalShortcut":"","mcpServers":{"quarnvale":{"command":"old","note":"by hand"},"files":{"command":"f","args":[]}},"theme":"light"})";

TEST(AgentsCommands, ConnectAndDisconnectClaudeDesktopGolden) {
    Machine m;
    fs::path file = m.write(m.config / "Claude/claude_desktop_config.json", kDesktopBefore);
    // Restricts the file to owner read and write, so the rewrite is checked for keeping that mode.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const std::string server = m.h() + "/.local/bin/quarnvale";
    EXPECT_EQ(m.run("connect:claude-desktop"),
              R"(ok {"state":"connected","open":null,"restart":true})");
    const std::string connected =
        "{\n  \"globalShortcut\": \"\",\n  \"mcpServers\": {\n    \"quarnvale\": {\n"
        "      \"command\": \"" +
        server +
        "\",\n      \"args\": [\n        \"mcp\"\n      ]\n"
        "    },\n    \"files\": {\n      \"command\": \"f\",\n      \"args\": []\n    }\n  },\n"
        "  \"theme\": \"light\"\n}\n";
    EXPECT_EQ(slurp(file), connected);
    // The backup holds the text exactly as it was before the connect, not reformatted.
    EXPECT_EQ(slurp(m.config / "Claude/claude_desktop_config.json.bak"), kDesktopBefore);
    EXPECT_EQ(mode_of(file), 0600u);

    EXPECT_EQ(m.run("disconnect:claude-desktop"), R"(ok "found")");
    EXPECT_EQ(
        slurp(file),
        "{\n  \"globalShortcut\": \"\",\n  \"mcpServers\": {\n    \"files\": {\n"
        "      \"command\": \"f\",\n      \"args\": []\n    }\n  },\n  \"theme\": \"light\"\n}\n");
    // The disconnect's backup holds the connected text, so each rewrite backs up the text it
    // replaced.
    EXPECT_EQ(slurp(m.config / "Claude/claude_desktop_config.json.bak"), connected);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(m.config / "Claude/claude_desktop_config.json.bak"), 0600u);
}

TEST(AgentsCommands, ConnectClaudeDesktopOnAFreshMachine) {
    Machine m;
    EXPECT_EQ(m.run("connect:claude-desktop"),
              R"(ok {"state":"connected","open":null,"restart":true})");
    // On a fresh machine the connect creates the Claude directory with mode 0755.
    EXPECT_EQ(mode_of(m.config / "Claude"), 0755u);
    // There was no earlier file, so nothing is backed up.
    EXPECT_FALSE(fs::exists(m.config / "Claude/claude_desktop_config.json.bak"));
}

TEST(AgentsCommands, DisconnectFileAgentsGolden) {
    Machine m;
    fs::path cursor =
        m.write(m.home / ".cursor/mcp.json",
                R"({"mcpServers":{"a":{"url":"http://x"},"quarnvale":{},"b":{},"c":{}}})");
    fs::path vs =
        m.write(m.config / "Code/User/mcp.json",
                R"({"servers":{"quarnvale":{"type":"stdio"},"z":{"type":"http"}},"inputs":[]})");
    EXPECT_EQ(m.run("disconnect:cursor"), R"(ok "found")");
    EXPECT_EQ(slurp(cursor),
              "{\n  \"mcpServers\": {\n    \"a\": {\n      \"url\": \"http://x\"\n    },\n"
              "    \"c\": {},\n    \"b\": {}\n  }\n}\n");
    // The entry is removed from the file even though code is not installed, and the answer reports
    // the state afterwards: "not-found".
    EXPECT_EQ(m.run("disconnect:vs-code"), R"(ok "not-found")");
    EXPECT_EQ(slurp(vs),
              "{\n  \"servers\": {\n    \"z\": {\n      \"type\": \"http\"\n    }\n  },\n"
              "  \"inputs\": []\n}\n");
    m.install({"code"});
    // A second disconnect rewrites the same text and backs up the first result.
    const std::string once = slurp(vs);
    EXPECT_EQ(m.run("disconnect:vs-code"), R"(ok "found")");
    EXPECT_EQ(slurp(vs), once);
    // The backup holds the first disconnect's result, which equals the new text.
    EXPECT_EQ(slurp(m.config / "Code/User/mcp.json.bak"), once);
    EXPECT_TRUE(m.calls().empty());  // no program runs for a file agent
}

TEST(AgentsCommands, DisconnectWithoutAFileCreatesNothing) {
    Machine m;
    EXPECT_EQ(m.run("disconnect:cursor"), R"(ok "not-found")");
    EXPECT_EQ(m.run("disconnect:claude-desktop"), R"(ok "not-found")");
    EXPECT_EQ(m.run("disconnect:vs-code"), R"(ok "not-found")");
    // A disconnect with nothing to remove leaves no file, directory or backup behind.
    EXPECT_TRUE(fs::is_empty(m.home));
    EXPECT_FALSE(fs::exists(m.config));
}

TEST(AgentsCommands, DisconnectRefusalsLeaveFilesAsTheyWere) {
    Machine m;
    fs::path real = m.write(m.root / "real.json", R"({"servers":{"quarnvale":{}}})");
    fs::create_directories(m.config / "Code/User");
    fs::path vs = m.config / "Code/User/mcp.json";
    fs::create_symlink(real, vs);
    // A link at the file's place is refused, and the file it points to keeps its entry.
    EXPECT_EQ(m.run("disconnect:vs-code"),
              "err " + vs.native() + " is a symlink; Quarnvale writes only a regular file");
    EXPECT_EQ(slurp(real), R"({"servers":{"quarnvale":{}}})");
    fs::remove(vs);
    const std::string commented = "{\n  // mine\n  \"servers\": {\"quarnvale\": {}},\n}\n";
    m.write(vs, commented);
    std::string answer = m.run("disconnect:vs-code");
    // Comments and trailing commas make the file fail to parse. The parser's message sits in the
    // parentheses, and the file is left untouched with no backup.
    EXPECT_TRUE(answer.starts_with("err " + vs.native() + " is not plain JSON (")) << answer;
    EXPECT_TRUE(answer.ends_with("); add the quarnvale entry by hand")) << answer;
    EXPECT_EQ(slurp(vs), commented);
    EXPECT_FALSE(fs::exists(m.config / "Code/User/mcp.json.bak"));
}

// ---- another writer of the same file at a chosen moment -------------------------------------

// A scenario run by a child that stops at one step of writing its temporary file (see
// tests/shims/file_pause_shim.cpp) until the test lets it go on.
class PausingRun {
  public:
    PausingRun(Machine& m, const std::string& scenario, const char* pause_at,
               const std::string& name)
        : result_(m.root / ("result-" + name)) {
        Command cmd = m.command(scenario, result_);
        // The shim, loaded into the child, stops the child at the named step of its file writing.
        cmd.set_env("LD_PRELOAD", QV_FILE_PAUSE_SHIM);
        cmd.set_env("QV_PAUSE_AT", pause_at);
        // Standard input carries the byte that lets the child go on, and standard error carries
        // the shim's "qv-pause " lines. Standard output is not read.
        cmd.in = Stdio::pipe();
        cmd.out = Stdio::null();
        cmd.err = Stdio::pipe();
        auto child = spawn_process(cmd);
        EXPECT_TRUE(child) << (child ? "" : child.error().message());
        // If the spawn failed, child_ stays default-constructed and the failure has already been
        // reported.
        if (child) child_ = std::move(*child);
    }
    // Waits until the child stops (true) or has ended (false).
    bool next_pause() {
        for (;;) {
            // seen_ may hold several lines or half of one. Each complete line is consumed; a line
            // that is not a pause report is dropped, and reading goes on.
            if (auto nl = seen_.find('\n'); nl != std::string::npos) {
                paused_ = seen_.starts_with("qv-pause ");
                seen_.erase(0, nl + 1);
                if (paused_) return true;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of standard error, or a read error, means the child has ended or closed it, so
            // no further stop can come.
            if (n <= 0) return false;
            seen_.append(buf, static_cast<size_t>(n));
        }
    }
    void go() {
        const char c = 'g';
        // Writes the single byte that lets the stopped child go on.
        EXPECT_EQ(::write(child_.stdin_fd(), &c, 1), 1);
        paused_ = false;
    }
    // Lets it go on from this and every further stop; its answer.
    std::string finish() {
        // If the last next_pause() reported a stop that was not yet let go, it is released first.
        // Otherwise the child would wait forever.
        if (paused_) go();
        while (next_pause()) go();
        auto status = child_.wait({});
        EXPECT_TRUE(status && status->success());
        return slurp(result_);
    }

  private:
    fs::path result_;
    Child child_;
    // Bytes of the child's standard error not yet split into lines.
    std::string seen_;
    // True from a reported stop until go() is called.
    bool paused_ = false;
};

// Writes `text` over the file's old one in the same file, as programs that save in place do.
void save_in_place(const fs::path& file, const std::string& text) {
    // Truncating and writing through the same file keeps the old inode, unlike save_by_rename,
    // which puts a new one at the path.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The user's own settings in Claude Desktop's file: `shortcut` tells the versions apart.
std::string desktop_settings(const std::string& shortcut, bool with_entry = false) {
    // For example, desktop_settings("Ctrl+Space") gives
    // {"globalShortcut":"Ctrl+Space","mcpServers":{"fs":{"command":"files"}}}; with_entry adds
    // "quarnvale":{"command":"old"} beside "fs".
    return R"({"globalShortcut":")" + shortcut + R"(","mcpServers":{"fs":{"command":"files"})" +
           (with_entry ? R"(,"quarnvale":{"command":"old"}})" : "}") + "}";
}

// The file's settings as "shortcut fs quarnvale" ("-" for a missing one), or "not JSON".
std::string settings_in(const std::string& text) {
    // Parsing without exceptions marks bad text as discarded, so half-written or empty text reads
    // as "not JSON" instead of throwing.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return "not JSON";
    auto has = [&](const char* name) {
        return doc.contains("mcpServers") && doc["mcpServers"].is_object() &&
               doc["mcpServers"].contains(name);
    };
    // For the connected default file this gives "Ctrl+Space fs quarnvale". A missing entry shows
    // as "-", as in "Alt+Space fs -".
    return (doc.contains("globalShortcut") ? doc["globalShortcut"].get<std::string>() : "-") +
           (has("fs") ? " fs" : " -") + (has("quarnvale") ? " quarnvale" : " -");
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Sorted, so the comparison does not depend on the directory's order. Any temporary file left
    // behind would show up as an extra name.
    std::sort(out.begin(), out.end());
    return out;
}

// Already sorted: the shorter name comes first because it is a prefix of the other.
const std::vector<std::string> kDesktopFiles{"claude_desktop_config.json",
                                             "claude_desktop_config.json.bak"};

TEST(AgentsCommands, TwoProcessesWritingOneFileAtOnce) {
    Machine m;
    fs::path file =
        m.write(m.config / "Claude/claude_desktop_config.json", desktop_settings("Ctrl+Space"));
    const std::string connected = R"(ok {"state":"connected","open":null,"restart":true})";
    // The first has its whole new text written and is about to flush it; the second is halfway
    // through writing its own.
    PausingRun first(m, "connect:claude-desktop", "fsync", "first");
    ASSERT_TRUE(first.next_pause());
    PausingRun second(m, "connect:claude-desktop", "write", "second");
    ASSERT_TRUE(second.next_pause());
    EXPECT_EQ(first.finish(), connected);
    // After the first finishes, the user's shortcut, "fs" and the entry are all there.
    EXPECT_EQ(settings_in(slurp(file)), "Ctrl+Space fs quarnvale") << slurp(file);
    EXPECT_EQ(second.finish(), connected);
    // The second connect, finishing on top, keeps the same settings.
    EXPECT_EQ(settings_in(slurp(file)), "Ctrl+Space fs quarnvale") << slurp(file);
    // Only the file and its backup remain, with no temporary left by either child.
    EXPECT_EQ(names_in(file.parent_path()), kDesktopFiles);
}

// Saves `text` the other usual way: a new file of its own renamed over the old one.
void save_by_rename(const fs::path& file, const std::string& text) {
    // Writes a separate file and renames it over the old one, so the path gets a new inode.
    const fs::path fresh = file.native() + ".saving";
    std::ofstream(fresh, std::ios::binary) << text;
    ASSERT_EQ(::rename(fresh.c_str(), file.c_str()), 0);
}

TEST(AgentsCommands, AnotherProgramSavingTheFileMeanwhile) {
    const std::string connected = R"(ok {"state":"connected","open":null,"restart":true})";
    struct Case {
        const char* what;
        const char* scenario;
        std::string before;  // the file's text when the child starts
        // The step of the child's writing at which it stops.
        const char* pause_at;
        std::function<void(const fs::path&, const std::string&)> save;
        bool save_at_every_stop;  // else at the first one only
        std::string answer;       // "{}" stands for the file's path
        std::string after;        // settings_in() of the file afterwards
        bool backup_after;
    } cases[] = {
        {"saved in place while the new text is flushed", "connect:claude-desktop",
         desktop_settings("Ctrl+Space"), "fsync", save_in_place, false, connected,
         "Alt+Space fs quarnvale", true},
        {"saved in place between the last look and the swap", "disconnect:claude-desktop",
         desktop_settings("Ctrl+Space", true), "rename", save_in_place, false, R"(ok "found")",
         "Alt+Space fs -", true},
        {"saved through a new file between the last look and the swap", "connect:claude-desktop",
         desktop_settings("Ctrl+Space"), "rename", save_by_rename, false, connected,
         "Alt+Space fs quarnvale", true},
        {"read empty in the middle of a save", "connect:claude-desktop", "", "fsync", save_in_place,
         false, connected, "Alt+Space fs quarnvale", true},
        {"saved again at every try", "connect:claude-desktop", desktop_settings("Ctrl+Space"),
         "fsync", save_in_place, true,
         "err {} kept changing while Quarnvale rewrote it; it was left as it is, try again",
         "Alt+Space fs -", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh machine with its own file.
        Machine m;
        fs::path file = m.write(m.config / "Claude/claude_desktop_config.json", c.before);
        PausingRun run(m, c.scenario, c.pause_at, "run");
        int stops = 0;
        while (run.next_pause()) {
            // Each save differs from the one before (by its trailing blanks).
            if (stops++ == 0 || c.save_at_every_stop) {
                // stops has already been incremented here, so the first save gets one trailing
                // space, the second two, and so on. In the every-try case, successive saves
                // therefore always differ.
                c.save(file, desktop_settings("Alt+Space") + std::string(stops, ' '));
            }
            run.go();
        }
        std::string answer = c.answer;
        // The expected error holds "{}" where the file's path goes, since the path is only known
        // per machine.
        if (auto at = answer.find("{}"); at != std::string::npos)
            answer.replace(at, 2, file.native());
        EXPECT_EQ(run.finish(), answer);
        // The user's new shortcut always survives. In the every-try case, where the child gives
        // up, the entry is not added either.
        EXPECT_EQ(settings_in(slurp(file)), c.after) << slurp(file);
        // Only a rewrite that finished leaves a backup. When the child gives up, the file stands
        // alone.
        EXPECT_EQ(names_in(file.parent_path()),
                  c.backup_after ? kDesktopFiles : std::vector<std::string>{kDesktopFiles[0]});
    }
}

TEST(AgentsCommands, DisconnectToolAgents) {
    Machine m;
    const std::string bin = m.bin.native();
    EXPECT_EQ(m.run("disconnect:claude-code"), "err claude is not on this machine");
    EXPECT_EQ(m.run("disconnect:codex"), "err codex is not on this machine");
    // chatgpt needs no program to disconnect: it reports "needs-remote" at once.
    EXPECT_EQ(m.run("disconnect:chatgpt"), R"(ok "needs-remote")");
    EXPECT_EQ(m.run("disconnect:ChatGPT"), "err unknown agent");
    m.install({"claude", "codex"});
    m.write(m.home / ".claude.json", R"({"mcpServers":{"quarnvale":{}}})");
    EXPECT_EQ(m.run("disconnect:claude-code"), R"(ok "found")");
    EXPECT_EQ(m.run("disconnect:codex"), R"(ok "found")");
    // Disconnecting runs only the removals, with the same arguments as during connect.
    EXPECT_EQ(m.calls(), (std::vector<std::string>{"claude\tmcp\tremove\t--scope\tuser\tquarnvale",
                                                   "codex\tmcp\tremove\tquarnvale"}));
    m.fail = "codex:remove";
    // Here a failing removal is the command's error, unlike during connect, where it is ignored.
    EXPECT_EQ(m.run("disconnect:codex"),
              "err " + bin + "/codex mcp failed: out:remove\nerr:remove\n");
}

TEST(AgentsCommands, ToolRunner) {
    Machine m;
    struct Case {
        const char* what;
        std::string script;
        std::string answer;  // "{}" stands for the program's path
    } cases[] = {
        {"standard error alone, exit 0", "echo e >&2", "ok e\n"},
        {"output first, then error; a failure names the first argument",
         "printf a; printf b >&2; exit 1", "err {} first failed: ab"},
        {"a silent failure", "exit 1", "err {} first failed: "},
        {"ended by a signal", "echo partial; kill -9 $$", "err {} first failed: partial\n"},
        {"invalid UTF-8 is replaced", "printf 'x\\377y'", "ok x\xEF\xBF\xBDy"},
        {"standard input is at its end at once", "read line; echo \"[$line] $?\"", "ok [] 1\n"},
        {"arguments arrive as given", "printf '%s|' \"$@\"", "ok first|second|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same tool path is rewritten for each case, and owner_all gives it the execute bit.
        fs::path tool = m.write(m.bin / "tool", "#!/bin/sh\n" + c.script + "\n");
        fs::permissions(tool, fs::perms::owner_all);
        std::string expected = c.answer;
        if (auto at = expected.find("{}"); at != std::string::npos)
            expected.replace(at, 2, tool.native());
        EXPECT_EQ(m.run("run:" + tool.native()), expected);
    }
}

TEST(AgentsCommands, ToolsRunInTheCleanChildEnvironment) {
    Machine m;
    // APPIMAGE is set but empty, and ${APPIMAGE-gone} prints "gone" only when the variable is
    // unset. "gone" therefore shows that it was removed, not just emptied.
    m.env = {{"APPIMAGE", ""}, {"LD_LIBRARY_PATH", "/appimage/lib"}, {"KEEP", "kept"}};
    fs::path tool =
        m.write(m.bin / "tool",
                "#!/bin/sh\necho \"${APPIMAGE-gone} ${LD_LIBRARY_PATH-gone} $KEEP $PATH\"\n");
    fs::permissions(tool, fs::perms::owner_all);
    // Other tests of this program may add a folder of theirs to PATH before anything runs, so
    // only the ends of the search path are fixed: our PATH first (the login shell failed), the
    // three fixed folders last.
    std::string answer = m.run("run:" + tool.native());
    // The tool sees LD_LIBRARY_PATH and APPIMAGE removed and KEEP passed through.
    EXPECT_TRUE(answer.starts_with("ok gone gone kept " + m.bin.native() + ":/usr/bin:/bin:"))
        << answer;
    // ~/.local/bin, /opt/homebrew/bin and /usr/local/bin close the search path.
    EXPECT_TRUE(answer.ends_with(":" + m.h() + "/.local/bin:/opt/homebrew/bin:/usr/local/bin\n"))
        << answer;
}

TEST(AgentsCommands, ThroughTheCommandHandler) {
    Machine m;
    m.install({"claude"});
    struct Case {
        const char* command;
        const char* args;
        std::string answer;
    } cases[] = {
        {"agents_list", "{}",
         R"(resolve [{"agent":"claude-code","name":"Claude Code","state":"found","how":"claude mcp add"},)"
         R"({"agent":"claude-desktop","name":"Claude Desktop","state":"not-found","how":"claude_desktop_config.json"},)"
         R"({"agent":"cursor","name":"Cursor","state":"not-found","how":"Cursor's install link"},)"
         R"({"agent":"vs-code","name":"VS Code","state":"not-found","how":"code --add-mcp"},)"
         R"({"agent":"codex","name":"Codex","state":"not-found","how":"codex mcp add"},)"
         R"({"agent":"chatgpt","name":"ChatGPT","state":"needs-remote","how":"needs a public MCP endpoint"}])"},
        {"mcp_server", "{}",
         R"(resolve {"command":")" + m.h() + R"(/.local/bin/quarnvale","args":["mcp"],"env":[]})"},
        {"agent_connect", R"({"id":"claude-code"})",
         R"(resolve {"state":"connected","open":null,"restart":false})"},
        {"agent_disconnect", R"({"id":"claude-code"})", R"(resolve "found")"},
        {"agent_connect", R"({"id":"nope"})", R"(reject "unknown agent")"},
        {"agent_disconnect", R"({"id":"chatgpt"})", R"(resolve "needs-remote")"},
        {"agent_connect", R"({"id":"chatgpt"})",
         R"(reject "ChatGPT reaches only a public HTTPS MCP server; this machine's quarnvale is on loopback")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // Each case replaces the whole of env, so no earlier case's arguments stay in place.
        m.env = {{"QV_AGENTS_ARGS", c.args}};
        EXPECT_EQ(m.run(std::string("dispatch:") + c.command), c.answer);
    }
    m.env = {{"QV_AGENTS_ARGS", "{}"}};
    // Arguments without `id` are rejected before any agent is looked at.
    EXPECT_TRUE(m.run("dispatch:agent_connect")
                    .starts_with("reject \"invalid args `id` for command `agent_connect`"));
}

TEST(AgentsCommands, McpServerAnswer) {
    Machine m;
    // The direct scenario returns the description without any "resolve" prefix.
    EXPECT_EQ(m.run("mcp"),
              R"({"command":")" + m.h() + R"(/.local/bin/quarnvale","args":["mcp"],"env":[]})");
}

}  // namespace
}  // namespace qv
