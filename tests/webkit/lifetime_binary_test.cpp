// The server the program started never outlives it: the real binary under a virtual display,
// with the stand-in server installed in a throw-away HOME, ended every way a user or the system
// ends it. Afterwards no `quarnvale up` of that HOME may remain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../integration/host_support.h"
#include "x11_close.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_host::servers_of_home;
using testing_host::within;
using namespace std::chrono_literals;

enum class Moment { ServerReady, ServerStarting };
enum class Ending { Signal, CloseWindow };

struct Case {
    const char* name;
    Moment moment;
    Ending ending;
    int signal;  // for Ending::Signal
};

// The test's listing shows a case by its name rather than its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ProgramLifetime : public ::testing::TestWithParam<Case> {
  protected:
    fs::path home;
    pid_t program = -1;

    void SetUp() override {
        char tmpl[] = "/tmp/qv-life-XXXXXX";
        home = mkdtemp(tmpl);
        testing_host::install_standin(home / ".local/bin/quarnvale");
    }
    void TearDown() override {
        if (program > 0) {
            ::kill(-program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        }
        for (pid_t pid : servers_of_home(home)) ::kill(pid, SIGKILL);
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    void launch(Moment moment) {
        // The environment is built before the fork: the child only changes group and directory,
        // then execs.
        std::vector<std::string> env = testing_host::program_environment(home);
        // Starting: the server listens but writes its credentials only after a minute.
        if (moment == Moment::ServerStarting) env.push_back("QUARNVALE_STANDIN_SLOW_START=60");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* const argv[] = {const_cast<char*>(QV_DESKTOP_EXE), nullptr};

        program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::setpgid(0, 0);
            if (::chdir(home.c_str()) != 0) ::_exit(127);
            ::execve(QV_DESKTOP_EXE, argv, envp.data());
            ::_exit(127);
        }
    }
};

TEST_P(ProgramLifetime, NoServerOfItsHomeRemainsWithin5Seconds) {
    const Case c = GetParam();
    launch(c.moment);
    // The server itself runs (not an interpreter wrapper on its way to it) once it has logged
    // where it listens.
    const fs::path up_log = home / ".local/share/dev.quarnvale.desktop/quarnvale-up.log";
    ASSERT_TRUE(within(60s, [&] {
        return testing_host::read_file(up_log).find("listening on") != std::string::npos;
    })) << "the program never started quarnvale up";
    if (c.moment == Moment::ServerReady) {
        ASSERT_TRUE(within(60s, [&] { return fs::exists(home / ".config/quarnvale/client.json"); }));
        std::this_thread::sleep_for(1s);  // the start has seen it answer and handed it over
    } else {
        std::this_thread::sleep_for(1s);  // the start waits in its loop
        ASSERT_FALSE(fs::exists(home / ".config/quarnvale/client.json"));
    }
    const auto servers = servers_of_home(home);
    ASSERT_EQ(servers.size(), 1u);

    if (c.ending == Ending::CloseWindow) {
        ASSERT_TRUE(within(10s, [&] { return close_window_of(program); })) << "no window";
    } else {
        ASSERT_EQ(::kill(program, c.signal), 0);
    }
    EXPECT_TRUE(within(5s, [&] { return servers_of_home(home).empty(); }))
        << c.name << ": quarnvale up " << servers[0] << " still runs";

    // The program itself ended: through its exit path, or killed.
    int status = 0;
    ASSERT_TRUE(within(10s, [&] { return ::waitpid(program, &status, WNOHANG) == program; }));
    if (c.signal == SIGKILL) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ::kill(-program, SIGKILL);  // whatever else the group holds (the web processes)
    program = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ProgramLifetime,
    ::testing::Values(Case{"SigTerm", Moment::ServerReady, Ending::Signal, SIGTERM},
                      Case{"SigInt", Moment::ServerReady, Ending::Signal, SIGINT},
                      Case{"SigHup", Moment::ServerReady, Ending::Signal, SIGHUP},
                      Case{"SigKill", Moment::ServerReady, Ending::Signal, SIGKILL},
                      Case{"CloseWindow", Moment::ServerReady, Ending::CloseWindow, 0},
                      Case{"CloseDuringSlowStart", Moment::ServerStarting, Ending::CloseWindow, 0},
                      Case{"SigTermDuringSlowStart", Moment::ServerStarting, Ending::Signal, SIGTERM},
                      Case{"SigKillDuringSlowStart", Moment::ServerStarting, Ending::Signal,
                           SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
