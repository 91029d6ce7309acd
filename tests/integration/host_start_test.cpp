#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "base/json.h"
#include "base/sha256.h"
#include "host/credentials.h"
#include "host/doctor.h"
#include "host/guest.h"
#include "host/shutdown.h"
#include "host/start.h"
#include "host_support.h"

namespace qv {
namespace {

using namespace testing_host;
using namespace std::chrono_literals;

// A throw-away HOME with the stand-in server's installer served over HTTPS from loopback.
struct HostStart : ::testing::Test {
    TempDir home, tls;
    EnvGuard env;
    Pins pins;
    std::unique_ptr<LoopbackServer> https;
    std::mutex messages_mutex;
    std::vector<std::string> steps;
    ProgressSink sink = [this](Progress p) {
        std::lock_guard lk(messages_mutex);
        steps.push_back(p.step);
    };
    std::vector<pid_t> to_kill;  // servers a test leaves running on purpose

    void SetUp() override {
        env.set("HOME", home.path.string());
        for (auto v :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "QUARNVALE_CONFIG", "QUARNVALE_STANDIN_FAIL_EXIT",
              "QUARNVALE_STANDIN_DETACH", "QUARNVALE_STANDIN_NEVER_READY",
              "QUARNVALE_STANDIN_SLOW_START", "QUARNVALE_STANDIN_PORT", "QUARNVALE_STANDIN_KEY",
              "QUARNVALE_STANDIN_DOCTOR"})
            env.unset(v);
        pins.quarnvale.version = "0.2.0";
        pins.lima.version = "2.3.0";
    }
    void TearDown() override {
        for (pid_t pid : to_kill) ::kill(pid, SIGKILL);
    }

    // Serves tools/standin/install.sh over HTTPS with a certificate made for this test.
    void serve_installer(std::optional<std::string> script_text = std::nullopt) {
        auto cert = tls / "cert.pem", key = tls / "key.pem";
        Command openssl("openssl");
        openssl.args = {"req",
                        "-x509",
                        "-newkey",
                        "rsa:2048",
                        "-nodes",
                        "-days",
                        "1",
                        "-subj",
                        "/CN=127.0.0.1",
                        "-addext",
                        "subjectAltName=IP:127.0.0.1",
                        "-keyout",
                        key.string(),
                        "-out",
                        cert.string()};
        auto made = run_capture(openssl, {});
        ASSERT_TRUE(made && made->status.success());
        const std::string script =
            script_text ? *script_text : read_file(source_dir() / "tools/standin/install.sh");
        write_file(tls / "install.sh", script);
        https = std::make_unique<LoopbackServer>(tls.path, fs::path{}, cert, key);
        ASSERT_GT(https->port(), 0);
        env.set("CURL_CA_BUNDLE", cert.string());
        pins.quarnvale.installer = https->url("/file/install.sh", "https");
        pins.quarnvale.installer_sha256 = sha256_hex(script);
    }
    void preinstall() { install_standin(home / ".local/bin/quarnvale"); }
    std::unique_ptr<App> make_app() {
        auto app = std::make_unique<App>();
        app->data_dir = home / "data/dev.quarnvale.desktop";
        auto http = HttpClient::create();
        EXPECT_TRUE(http);
        app->http = *http;
        return app;
    }
    std::expected<Json, std::string> start(App& app, HostTiming timing = {}) {
        return host_start_sequence(app, pins, sink, {}, timing);
    }
    std::shared_ptr<RunningHost> take_running(App& app) { return take_running_host(app); }
    pid_t server_pid() {
        auto saved = parse_json_strict(read_file(home / ".config/quarnvale/client.json"));
        return saved && saved->contains("pid") ? (*saved)["pid"].get<pid_t>() : 0;
    }
    std::vector<std::string> take_steps() {
        std::lock_guard lk(messages_mutex);
        return std::exchange(steps, {});
    }
};

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(HostStart, FirstLaunchInstallsLaterLaunchesStartAndExitKillsTheServer) {
    serve_installer();
    auto app = make_app();
    auto first = start(*app);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(take_steps(),
              (std::vector<std::string>{"prepare", "check", "install", "start", "ready"}));
    EXPECT_EQ((*first)["installedNow"], true);
    ASSERT_TRUE(app->connection);
    EXPECT_EQ((*first)["url"], app->connection->url);
    EXPECT_TRUE(fs::exists(home / ".local/bin/quarnvale"));
    struct stat st {};
    ASSERT_EQ(::stat(app->data_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A saved connection that answers: the fast path, nothing sent, the log untouched.
    const auto log = app->data_dir / "quarnvale-up.log";
    const auto log_before = read_file(log);
    auto again = start(*app);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_compact(*again), to_compact(Json{{"url", app->connection->url}}));
    EXPECT_TRUE(take_steps().empty());
    EXPECT_TRUE(read_file(log).starts_with(log_before));  // not truncated

    // Exit: the server we started is killed and collected.
    auto running = take_running(*app);
    ASSERT_TRUE(running);
    const pid_t pid = running->pid();
    EXPECT_EQ(pid, server_pid());  // on native the shell became the server
    shutdown_host(*app, std::move(running));
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(probe_server(*app->connection, {}));

    // The next launch finds the program current and only starts it. Its saved connection no
    // longer answers, so the whole sequence runs and replaces it.
    const auto old_key = app->connection->key;
    auto second = start(*app);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(take_steps(), (std::vector<std::string>{"prepare", "check", "start", "ready"}));
    EXPECT_EQ((*second)["installedNow"], false);
    EXPECT_NE(app->connection->key, old_key);
    shutdown_host(*app, take_running(*app));
}

TEST_F(HostStart, TwoStartsRunOneAfterTheOther) {
    preinstall();
    env.set("QUARNVALE_STANDIN_SLOW_START", "1");
    auto app = make_app();
    std::vector<std::string> order;
    std::mutex m;
    auto run = [&](const char* name) {
        auto r = start(*app);
        std::lock_guard lk(m);
        order.push_back(
            std::string(name) +
            (r ? to_compact(*r).find("installedNow") != std::string::npos ? " full" : " fast"
               : " failed"));
    };
    std::thread a(run, "a");
    // a's first progress message is sent under the start lock: b starts once a holds it.
    EXPECT_TRUE(within(60s, [&] {
        std::lock_guard lk(messages_mutex);
        return !steps.empty();
    }));
    std::thread b(run, "b");
    a.join();
    b.join();
    // Each records its result after it let go of the lock: the records may come in either order.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"a full", "b fast"}));
    EXPECT_EQ(take_steps(), (std::vector<std::string>{"prepare", "check", "start", "ready"}));
    shutdown_host(*app, take_running(*app));
}

TEST_F(HostStart, UnsuccessfulExitShowsTheLogTail) {
    preinstall();
    env.set("QUARNVALE_STANDIN_FAIL_EXIT", "100");
    auto app = make_app();
    auto r = start(*app);
    ASSERT_FALSE(r);
    std::string expected = "quarnvale up failed (exit status: 1): ";
    for (int i = 71; i <= 100; ++i)
        expected += (i > 71 ? "\n" : "") + ("quarnvale up: log line " + std::to_string(i) +
                                            " of 100" + (i == 100 ? ", giving up" : ""));
    EXPECT_EQ(r.error(), expected);
    EXPECT_FALSE(app->connection);
    EXPECT_FALSE(app->running_host);
}

TEST_F(HostStart, ExitZeroAndAServerThatAnswersLater) {
    preinstall();
    env.set("QUARNVALE_STANDIN_DETACH", "1");
    auto app = make_app();
    auto r = start(*app);
    ASSERT_TRUE(r) << r.error();
    to_kill.push_back(server_pid());
    EXPECT_TRUE(app->connection);
    EXPECT_FALSE(app->running_host);  // the process we started is gone; nothing to stop at exit
}

TEST_F(HostStart, InstallerDigestOf63Characters) {
    serve_installer();
    pins.quarnvale.installer_sha256.pop_back();
    auto app = make_app();
    auto r = start(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "This build has no installer digest for quarnvale 0.2.0; it cannot install quarnvale.");
    EXPECT_EQ(take_steps(), (std::vector<std::string>{"prepare", "check", "install"}));
    EXPECT_FALSE(fs::exists(home / ".local/bin/quarnvale"));
}

TEST_F(HostStart, InstallerWithTheWrongDigestIsNotRun) {
    serve_installer();
    pins.quarnvale.installer_sha256 = std::string(64, 'e');
    auto app = make_app();
    auto r = start(*app);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("installing quarnvale failed (exit status: 1): "))
        << r.error();
    EXPECT_FALSE(fs::exists(home / ".local/bin/quarnvale"));
}

// A server that never answers outlives its failed start (it may still come up), but a retry
// stops it before it launches another, and the exit stops the last one.
TEST_F(HostStart, RetryAfterTheWaitingLimitStopsTheFirstServer) {
    preinstall();
    env.set("QUARNVALE_STANDIN_NEVER_READY", "1");
    auto app = make_app();
    HostTiming quick;
    quick.wait_limit = 3s;
    quick.poll_pause = 200ms;
    quick.probe_timeout = 300ms;
    auto r = start(*app, quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "quarnvale did not answer within 10 minutes of quarnvale up");
    // On a busy machine the server may write its credentials only after the limit.
    pid_t first = 0;
    ASSERT_TRUE(within(60s, [&] { return (first = server_pid()) > 0; }));
    to_kill.push_back(first);
    EXPECT_EQ(::kill(first, 0), 0);
    ASSERT_TRUE(app->running_host);
    EXPECT_EQ(app->running_host->pid(), first);
    EXPECT_EQ(servers_of_home(home.path), (std::vector<pid_t>{first}));

    auto retry = start(*app, quick);
    ASSERT_FALSE(retry);
    EXPECT_TRUE(gone(first));
    pid_t second = 0;
    ASSERT_TRUE(within(60s, [&] {
        second = server_pid();
        return second > 0 && second != first;
    }));
    to_kill.push_back(second);
    EXPECT_EQ(servers_of_home(home.path), (std::vector<pid_t>{second}));

    shutdown_host(*app, take_running_host_for_exit(*app));
    EXPECT_TRUE(gone(second));
    EXPECT_TRUE(no_server_remains(home.path));
}

// The exit begins while a start still waits for its server: the server is stopped, and the
// start ends without leaving one behind.
TEST_F(HostStart, ExitDuringAStartStopsItsServer) {
    preinstall();
    env.set("QUARNVALE_STANDIN_SLOW_START", "60");
    auto app = make_app();
    std::expected<Json, std::string> r;
    std::thread starting([&] { r = start(*app); });
    // The server's command line is unreadable for a moment while its script hands over to
    // Python: keep the first sighting rather than looking again.
    std::vector<pid_t> servers;
    within(60s, [&] { return !(servers = servers_of_home(home.path)).empty(); });
    ASSERT_EQ(servers.size(), 1u);
    to_kill.push_back(servers[0]);
    shutdown_host(*app, take_running_host_for_exit(*app));
    starting.join();
    EXPECT_FALSE(r);
    EXPECT_TRUE(gone(servers[0]));
    EXPECT_TRUE(no_server_remains(home.path));
}

// The supervised server that ends by itself under an open window is reported on the start's
// channel, with its exit status and the end of its log; a stop of ours is not reported.
TEST_F(HostStart, AServerThatDiesIsReportedOnTheProgressChannel) {
    preinstall();
    auto app = make_app();
    std::mutex m;
    std::condition_variable cv;
    std::vector<Progress> seen;
    ProgressSink record = [&](Progress p) {
        std::lock_guard lk(m);
        seen.push_back(std::move(p));
        cv.notify_all();
    };
    auto r = host_start_sequence(*app, pins, record, {});
    ASSERT_TRUE(r) << r.error();
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.back().step == "stopped"; }));
    EXPECT_TRUE(seen.back().detail.starts_with("quarnvale up stopped (signal: 9 (SIGKILL)): "))
        << seen.back().detail;
    EXPECT_NE(seen.back().detail.find("listening on"), std::string::npos) << seen.back().detail;
    lk.unlock();

    // Try again: the dead one is collected, a new one runs; stopping it at exit says nothing.
    auto again = host_start_sequence(*app, pins, record, {});
    ASSERT_TRUE(again) << again.error();
    const size_t before = seen.size();
    shutdown_host(*app, take_running_host_for_exit(*app));
    std::this_thread::sleep_for(500ms);
    lk.lock();
    EXPECT_EQ(seen.size(), before);
    EXPECT_EQ(seen.back().step, "ready");
}

TEST_F(HostStart, AnInstallThatLeavesNoProgram) {
    serve_installer("echo installed nothing\n");
    auto app = make_app();
    auto r = start(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(take_steps(), (std::vector<std::string>{"prepare", "check", "install", "start"}));
    // The start script's shell writes its own complaint into the log.
    EXPECT_TRUE(r.error().starts_with("quarnvale up failed (exit status: 127): ")) << r.error();
    EXPECT_TRUE(r.error().ends_with("not found")) << r.error();
}

TEST_F(HostStart, DoctorReportsPassThrough) {
    auto missing = host_doctor(Layer{}, pins, {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("quarnvale doctor failed (exit status: 127): "));

    preinstall();
    env.unset("QUARNVALE_STANDIN_DOCTOR");
    auto direct = run_capture(
        guest_command(Layer{}, pins, "\"$HOME/.local/bin/quarnvale\" doctor --json"), {});
    ASSERT_TRUE(direct);
    auto report = host_doctor(Layer{}, pins, {});
    ASSERT_TRUE(report) << report.error().text();
    // Member order as printed, not sorted.
    std::string printed = direct->out;
    EXPECT_EQ(to_compact(*report), to_compact(*parse_json_strict(printed)));
    ASSERT_TRUE(report->contains("tiers"));
    EXPECT_NE((*report)["tiers"].begin().key(), std::string("a"));

    struct Case {
        const char* mode;
        const char* prefix;
    } cases[] = {
        {"fail", "quarnvale doctor failed (exit status: 3): "},
        {"text", "quarnvale doctor --json printed no JSON: "},
    };
    for (const auto& c : cases) {
        env.set("QUARNVALE_STANDIN_DOCTOR", c.mode);
        auto r = host_doctor(Layer{}, pins, {});
        ASSERT_FALSE(r) << c.mode;
        EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    }
    env.set("QUARNVALE_STANDIN_DOCTOR", "array");
    auto array = host_doctor(Layer{}, pins, {});
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->is_array());
}

}  // namespace
}  // namespace qv
