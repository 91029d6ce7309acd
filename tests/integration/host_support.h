// Helpers shared by the host environment's integration tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "host/pins.h"
#include "host/progress.h"

namespace qv::testing_host {

namespace fs = std::filesystem;

inline fs::path source_dir() { return QV_SOURCE_DIR; }

// A fresh folder named after `prefix` in the temporary folder: $TMPDIR when set, else /tmp.
inline fs::path temp_folder(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    return tmpl;
}

struct TempDir {
    fs::path path;
    TempDir() : path(temp_folder("qv-host")) {}
    ~TempDir();
    fs::path operator/(const std::string& name) const { return path / name; }
};

// Sets variables for one test and puts the old values back.
class EnvGuard {
  public:
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often the stand-in's request log shows the sandbox list asked for.
inline size_t list_polls(const fs::path& log) {
    size_t polls = 0;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
        auto e = parse_json_strict(line);
        if (e && e->value("method", "") == "GET" && e->value("path", "") == "/v1/sandboxes")
            ++polls;
    }
    return polls;
}

// Polls `done` every 100 ms for at most `limit`.
inline bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

inline void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable)
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Puts the stand-in server program at `program` (a home's .local/bin/quarnvale, as a user's
// install would), executable.
inline void install_standin(const fs::path& program) {
    write_file(program, read_file(source_dir() / "tools/standin/quarnvale"), true);
}

// Starts a test server program that prints the port it listens on as its first line. The port,
// or 0 when it did not start.
inline int start_port_server(Command cmd, Child& child) {
    cmd.out = Stdio::pipe();
    auto spawned = spawn_process(cmd);
    if (!spawned) return 0;
    child = std::move(*spawned);
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? 0 : std::stoi(line);
}

// The loopback server of tests/fakes/host-http, stopped when the test ends.
class LoopbackServer {
  public:
    explicit LoopbackServer(const fs::path& root, const fs::path& log = {},
                            const fs::path& cert = {}, const fs::path& key = {}) {
        Command cmd("python3");
        cmd.arg((source_dir() / "tests/fakes/host-http/serve.py").string())
            .arg("--root")
            .arg(root.string());
        if (!log.empty()) cmd.arg("--log").arg(log.string());
        if (!cert.empty()) cmd.arg("--cert").arg(cert.string()).arg("--key").arg(key.string());
        port_ = start_port_server(std::move(cmd), child_);
    }
    ~LoopbackServer() { (void)child_.kill_and_reap(); }
    int port() const { return port_; }
    std::string url(const std::string& path, const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    Child child_;
    int port_ = 0;
};

// What the Lima and WSL layer tests share: a data directory, a loopback server for the
// downloads, the pins that point at it, the progress messages and a log the fakes append to.
struct LayerTest : ::testing::Test {
    TempDir data, served;
    EnvGuard env;
    fs::path log;
    Pins pins;
    std::unique_ptr<LoopbackServer> server;
    std::vector<Progress> messages;
    ProgressSink sink = [this](Progress p) { messages.push_back(std::move(p)); };

    void SetUp() override { server = std::make_unique<LoopbackServer>(served.path); }
    // Serves `content` as `name` and pins it.
    Pinned serve(const std::string& name, const std::string& content) {
        write_file(served / name, content);
        return Pinned{server->url("/file/" + name), sha256_hex(content)};
    }
    std::string calls() { return read_file(log); }
};

// The `quarnvale up` processes of the stand-in installed under `home` (running, not zombies),
// found by their command line, in pid order. A process the server is forking shows the same
// command line until it runs its own program: it is left out of the servers, unless `with_forks`.
inline std::vector<pid_t> servers_of_home(const fs::path& home, bool with_forks = false) {
    const std::string program = (home / ".local/bin/quarnvale").string();
    std::map<pid_t, pid_t> found;  // pid → parent
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_file(entry.path() / "cmdline");
        std::vector<std::string> args;
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos) end = cmdline.size();
            args.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == program && args[i + 1] == "up") {
                const std::string stat = read_file(entry.path() / "stat");
                const auto close = stat.rfind(')');
                pid_t parent = 0;
                if (close != std::string::npos) {
                    std::istringstream rest(stat.substr(close + 1));
                    std::string state;
                    rest >> state >> parent;
                }
                found[std::stoi(name)] = parent;
                break;
            }
        }
    }
    std::vector<pid_t> servers;
    for (const auto& [pid, parent] : found)
        if (with_forks || !found.contains(parent)) servers.push_back(pid);
    return servers;
}

// The variables of ours that would point the program at another home (a user folder of the XDG
// kind, the login shell), configuration or stand-in behaviour.
inline std::vector<std::string> names_pointing_elsewhere() {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "HOME" || name == "SHELL" ||
            (name.starts_with("XDG_") && name.ends_with("_HOME")) || name == "QUARNVALE_CONFIG" ||
            name.starts_with("QUARNVALE_STANDIN_"))
            names.push_back(name);
    }
    return names;
}

// The environment for the real program run in the throw-away `home`: ours less what would point
// it elsewhere, and no login shell or accessibility bus helper to outlive the test.
inline std::vector<std::string> program_environment(const fs::path& home) {
    const std::vector<std::string> elsewhere = names_pointing_elsewhere();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (std::find(elsewhere.begin(), elsewhere.end(), entry.substr(0, entry.find('='))) ==
            elsewhere.end())
            env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("SHELL=/bin/false");
    env.push_back("NO_AT_BRIDGE=1");
    return env;
}

// Starts the real program as a session would, in a process group of its own (so whatever it
// leaves can be ended with it), working in `home`, with `env`. `in_child` runs in the child just
// before the exec, for what a case changes there; only calls that are safe after a fork. The
// program's pid.
inline pid_t start_program(const fs::path& home, const std::vector<std::string>& env,
                           const std::function<void()>& in_child = {}) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(QV_DESKTOP_EXE), nullptr};
    const pid_t program = ::fork();
    if (program == 0) {
        ::setpgid(0, 0);
        if (::chdir(home.c_str()) != 0) ::_exit(127);
        if (in_child) in_child();
        ::execve(QV_DESKTOP_EXE, argv, envp.data());
        ::_exit(127);
    }
    return program;
}

// ---- what a test leaves running ----------------------------------------------------------------

// Is `path` the folder `dir` or inside it?
inline bool path_within(const std::string& path, const std::string& dir) {
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// A live process other than this one that belongs to a test's folder, and why it does.
struct FolderProcess {
    pid_t pid;
    std::string what;  // "1234 WebKitNetworkP (HOME in it)"
};

// The live processes (not this one, not zombies) that may write into `dir`: those started with
// a HOME in it, working in it or holding a file in it. The program run in a test home, the
// servers it starts, their sandboxes' processes and the web engine's processes all are.
inline std::vector<FolderProcess> processes_in(const fs::path& dir) {
    std::error_code ec;
    const std::string given = dir.lexically_normal().string();
    const std::string real = fs::weakly_canonical(dir, ec).string();
    const auto inside = [&](const std::string& p) {
        return !p.empty() && (path_within(p, given) || (!real.empty() && path_within(p, real)));
    };
    const std::string self = std::to_string(::getpid());
    std::vector<FolderProcess> found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const fs::path proc = entry.path();
        const std::string pid = proc.filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        // Read without exceptions: a process may end while we look.
        const std::string stat = read_file(proc / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() ||
            stat[close + 2] == 'Z')
            continue;
        std::string why;
        const std::string environment = read_file(proc / "environ");
        for (size_t at = 0; at < environment.size() && why.empty();) {
            size_t end = environment.find('\0', at);
            if (end == std::string::npos) end = environment.size();
            const std::string_view var(environment.data() + at, end - at);
            if (var.starts_with("HOME=") && inside(std::string(var.substr(5)))) why = "HOME in it";
            at = end + 1;
        }
        std::error_code lost;
        if (why.empty() && inside(fs::read_symlink(proc / "cwd", lost).string()))
            why = "working in it";
        for (fs::directory_iterator fd(proc / "fd", lost);
             why.empty() && !lost && fd != fs::end(fd); fd.increment(lost)) {
            std::error_code gone;
            const std::string file = fs::read_symlink(fd->path(), gone).string();
            if (inside(file)) why = "holding " + file;
        }
        if (!why.empty())
            found.push_back({std::stoi(pid), pid + " " + stat.substr(open + 1, close - open - 1) +
                                                 " (" + why + ")"});
    }
    return found;
}

inline std::string names_of(const std::vector<FolderProcess>& processes) {
    std::string text;
    for (const auto& p : processes) text += (text.empty() ? "" : ", ") + p.what;
    return text;
}

// Waits until no `quarnvale up` of `home` runs. The program stops and reaps its server as it
// ends, and a process the server was forking just then goes with it, a moment later; the limit
// is a way out for a broken run, not a measure. Those still running are named, and killed so
// they outlive no test.
inline ::testing::AssertionResult no_server_remains(
    const fs::path& home, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (within(limit, [&] { return servers_of_home(home, true).empty(); }))
        return ::testing::AssertionSuccess();
    std::string left;
    for (pid_t pid : servers_of_home(home, true)) {
        left += (left.empty() ? "" : ", ") + std::to_string(pid);
        ::kill(pid, SIGKILL);
    }
    return ::testing::AssertionFailure()
           << "quarnvale up of " << home << " still runs after " << limit.count() << " s: " << left;
}

// Removes a test's home or temporary folder once nothing writes into it any more: it first
// waits until none of processes_in(dir) is left. One still there after `limit` (a way out, not
// a measure) fails the test, named, and is killed, so the removal and the tests after it go on.
inline void remove_home(const fs::path& dir,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (dir.empty()) return;
    std::vector<FolderProcess> left;
    if (!within(limit, [&] { return (left = processes_in(dir)).empty(); })) {
        ADD_FAILURE() << "still running " << limit.count() << " s after the test, in " << dir
                      << ": " << names_of(left) << "; killed before the folder is removed";
        for (const auto& p : left) ::kill(p.pid, SIGKILL);
        within(limit, [&] { return processes_in(dir).empty(); });
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << dir << ": " << ec.message();
}

inline TempDir::~TempDir() { remove_home(path); }

}  // namespace qv::testing_host
