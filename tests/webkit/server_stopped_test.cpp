// A server that dies under an open window is shown, and can be started again: the real program's
// pieces in a real window start the stand-in, the test kills it, and the page must say that
// quarnvale stopped (with the exit status and the log's end) and bring the list back on
// "Try again". At exit no server of the HOME remains.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "../integration/host_support.h"
#include "app/commands.h"
#include "app/run.h"
#include "webview/webview.h"
#include "window_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the test reads of the page on every tick.
const char* kProbe = R"JS((() => ({
  tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
  rows: [...document.querySelectorAll('.sandbox-names li')].map(li => li.textContent),
  eyebrow: document.querySelector('.qv-eyebrow')?.textContent ?? '',
  alert: document.querySelector('[role=alert] pre')?.textContent ?? '',
  again: !!document.querySelector('button.qv-btn--primary'),
}))())JS";

struct Scenario {
    fs::path home, shots;
    App* app = nullptr;
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();  // the last probe
    bool probing = false;
    pid_t first_server = 0;
    Clock::time_point killed_at;
    double seconds_to_stopped = -1;
    std::string stopped_eyebrow, stopped_text;
    std::vector<std::string> stopped_rows;
};

Json client_json(const Scenario& s) { return testing::saved_client(s.home); }

// One sandbox made directly through the server's API, so the list has something to show.
bool make_sandbox(const Scenario& s, const std::string& name) {
    return testing::make_sandbox_directly(*s.app->http, s.home, name).has_value();
}

void add_steps(Scenario& s) {
    s.steps.every_tick = [&s] { testing::probe_page(kProbe, s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, *s.app, s.home, "box-first");
    s.steps.add(
        "the page notices on its own that the server stopped",
        [&s] {
            s.first_server = client_json(s).value("pid", 0);
            ::kill(s.first_server, SIGKILL);
            s.killed_at = Clock::now();
        },
        [&s] {
            return s.page.value("eyebrow", "") == "quarnvale stopped" &&
                   s.page.value("again", false) &&
                   s.page.value("alert", "").find("signal: 9") != std::string::npos;
        });
    s.steps.add(
        "after \"Try again\" a new server is up and the page lists what it serves",
        [&s] {
            s.seconds_to_stopped =
                std::chrono::duration<double>(Clock::now() - s.killed_at).count();
            s.stopped_eyebrow = s.page.value("eyebrow", "");
            s.stopped_text = s.page.value("alert", "");
            for (const auto& row : s.page.value("rows", Json::array()))
                s.stopped_rows.push_back(row.get<std::string>());
            snapshot_page((s.shots / "server-stopped.png").string(), [](bool) {});
            evaluate_in_page(
                "(() => { const b = [...document.querySelectorAll('button')].find(x => "
                "x.textContent.trim() === 'Try again'); if (b) b.click(); return !!b; })()",
                [](auto) {});
        },
        [&s] { return s.page.value("tabs", 0) == 3 && testing::has_row(s.page, "box-first"); });
    s.steps.add(
        "the list shows a second sandbox",
        [&s] {
            if (!make_sandbox(s, "box-second")) s.steps.fail("no second sandbox");
        },
        [&s] { return testing::has_row(s.page, "box-second"); });
}

TEST(ServerStopped, APageShowsItsServerStoppedAndTryAgainBringsTheListBack) {
    Scenario s;
    s.home = testing::standin_home("qv-stop");
    s.shots = fs::path(QV_BINARY_DIR) / "screenshots";
    fs::create_directories(s.shots);

    App app;
    s.app = &app;
    add_steps(s);
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 250);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");

    ASSERT_GE(s.seconds_to_stopped, 0) << "the page never showed that quarnvale stopped";
    std::cout << "the page showed that quarnvale stopped " << s.seconds_to_stopped
              << " s after the kill\n";
    EXPECT_EQ(s.stopped_eyebrow, "quarnvale stopped");
    // The exit status, then the end of the server's log.
    EXPECT_TRUE(s.stopped_text.starts_with("quarnvale up stopped (signal: 9 (SIGKILL)): "))
        << s.stopped_text;
    EXPECT_NE(s.stopped_text.find("listening on"), std::string::npos) << s.stopped_text;
    EXPECT_TRUE(s.stopped_rows.empty()) << "sandboxes listed against a server that is gone";
    EXPECT_TRUE(fs::exists(s.shots / "server-stopped.png"));

    // The exit stopped the server "Try again" started; none of this HOME is left.
    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);
}

}  // namespace
}  // namespace qv
