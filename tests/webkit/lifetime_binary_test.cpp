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
#include <iostream>
#include <optional>
#include <string>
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
        home = testing_host::temp_folder("qv-life");
        testing_host::install_standin(home / ".local/bin/quarnvale");
    }
    void TearDown() override {
        if (program > 0) {
            ::kill(-program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        }
        testing_host::remove_home(home);
    }

    void launch(Moment moment) {
        std::vector<std::string> env = testing_host::program_environment(home);
        env.push_back("QUARNVALE_STANDIN_LOG=" + (home / "requests.log").string());
        // Starting: the server listens but writes its credentials only after a minute.
        if (moment == Moment::ServerStarting) env.push_back("QUARNVALE_STANDIN_SLOW_START=60");
        program = testing_host::start_program(home, env);
        ASSERT_GE(program, 0);
    }
};

TEST_P(ProgramLifetime, NoServerOfItsHomeRemains) {
    const Case c = GetParam();
    launch(c.moment);
    // The server itself runs (not an interpreter wrapper on its way to it) once it has logged
    // where it listens.
    const fs::path up_log = home / ".local/share/dev.quarnvale.desktop/quarnvale-up.log";
    ASSERT_TRUE(within(60s, [&] {
        return testing_host::read_file(up_log).find("listening on") != std::string::npos;
    })) << "the program never started quarnvale up";
    if (c.moment == Moment::ServerReady) {
        // The start has seen it answer and handed it over: the page asks it for the list.
        ASSERT_TRUE(within(60s, [&] {
            return testing_host::list_polls(home / "requests.log") > 0;
        })) << "the page never asked for the list";
    } else {
        // The start waits in its loop for credentials the server holds back.
        ASSERT_TRUE(within(60s, [&] {
            return testing_host::read_file(up_log).find("writing credentials in") !=
                   std::string::npos;
        }));
        ASSERT_FALSE(fs::exists(home / ".config/quarnvale/client.json"));
    }
    const auto servers = servers_of_home(home);
    ASSERT_EQ(servers.size(), 1u);

    if (c.ending == Ending::CloseWindow) {
        ASSERT_TRUE(within(10s, [&] { return close_window_of(program); })) << "no window";
    } else {
        ASSERT_EQ(::kill(program, c.signal), 0);
    }
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing_host::no_server_remains(home)) << c.name;
    std::cout << c.name << ": no server of the home left "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count()
              << " s after the end\n";

    // The program itself ended: through its exit path, or killed.
    int status = 0;
    ASSERT_TRUE(within(30s, [&] { return ::waitpid(program, &status, WNOHANG) == program; }));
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
    ::testing::Values(
        Case{"SigTerm", Moment::ServerReady, Ending::Signal, SIGTERM},
        Case{"SigInt", Moment::ServerReady, Ending::Signal, SIGINT},
        Case{"SigHup", Moment::ServerReady, Ending::Signal, SIGHUP},
        Case{"SigKill", Moment::ServerReady, Ending::Signal, SIGKILL},
        Case{"CloseWindow", Moment::ServerReady, Ending::CloseWindow, 0},
        Case{"CloseDuringSlowStart", Moment::ServerStarting, Ending::CloseWindow, 0},
        Case{"SigTermDuringSlowStart", Moment::ServerStarting, Ending::Signal, SIGTERM},
        Case{"SigKillDuringSlowStart", Moment::ServerStarting, Ending::Signal, SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
