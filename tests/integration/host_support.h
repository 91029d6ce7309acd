// Helpers shared by the host environment's integration tests.
#pragma once

#include <gtest/gtest.h>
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
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "base/sha256.h"
#include "host/pins.h"
#include "host/progress.h"

namespace qv::testing_host {

namespace fs = std::filesystem;

inline fs::path source_dir() { return QV_SOURCE_DIR; }

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qv-host-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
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
    std::shared_ptr<HttpClient> http;

    void SetUp() override {
        auto created = HttpClient::create();
        ASSERT_TRUE(created);
        http = *created;
        server = std::make_unique<LoopbackServer>(served.path);
    }
    // Serves `content` as `name` and pins it.
    Pinned serve(const std::string& name, const std::string& content) {
        write_file(served / name, content);
        return Pinned{server->url("/file/" + name), sha256_hex(content)};
    }
    std::string calls() { return read_file(log); }
};

// The `quarnvale up` processes of the stand-in installed under `home` (running, not zombies),
// found by their command line, in pid order.
inline std::vector<pid_t> servers_of_home(const fs::path& home) {
    const std::string program = (home / ".local/bin/quarnvale").string();
    std::vector<pid_t> found;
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
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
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

// The environment for the real program run in the throw-away `home`: ours less what would point
// it at another home, configuration or stand-in behaviour, and no login shell or accessibility bus
// helper to outlive the test.
inline std::vector<std::string> program_environment(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "HOME" || name == "SHELL" || name == "XDG_DATA_HOME" ||
            name == "XDG_CONFIG_HOME" || name == "QUARNVALE_CONFIG" ||
            name.starts_with("QUARNVALE_STANDIN_"))
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("SHELL=/bin/false");
    env.push_back("NO_AT_BRIDGE=1");
    return env;
}

}  // namespace qv::testing_host
