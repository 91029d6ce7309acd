// The beach over the sandbox list in a real window: five sandboxes made at once drop in while
// the server still reports them "starting"; once the list says running, every name tag on the
// beach must come to say so too, within kTagsBound, and stay so.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/commands.h"
#include "app/run.h"
#include "webview/webview.h"
#include "window_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the test reads of the page on every tick: the list's rows, each row's state and each
// name tag on the beach as "name:state".
const char* kProbe = R"JS((() => ({
  tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
  rows: [...document.querySelectorAll('.sandbox-names li')].map(li => li.textContent),
  states: [...document.querySelectorAll('.row .qv-status')].map(s => s.getAttribute('data-state')),
  tags: [...document.querySelectorAll('.beach .qv-scene-tag')]
    .map(t => t.textContent + ':' + t.getAttribute('data-state')).sort(),
}))())JS";

const std::vector<std::string> kNew = {"box-n1", "box-n2", "box-n3", "box-n4", "box-n5"};

// How long after the list says running every tag may take to say so too: one more read of the
// list (every 2 s), then the crab's way out of its box (peek, 1 s) and its wave (1.25 s), about
// 4.3 s; twice that, so that the slow frames of a loaded machine do not fail the test. The tags
// come with the list itself here (0.25 to 0.5 s on an idle machine).
constexpr std::chrono::milliseconds kTagsBound{8500};

bool all_running(const Json& page, const char* key, size_t count) {
    const auto list = page.value(key, Json::array());
    if (list.size() != count) return false;
    for (const auto& v : list) {
        const std::string s = v.is_string() ? v.get<std::string>() : "";
        if (!s.ends_with("running")) return false;
    }
    return true;
}

struct Scenario {
    fs::path home, shots;
    App* app = nullptr;
    testing::Steps steps{std::chrono::minutes(2)};
    Json page = Json::object();
    bool probing = false;
    bool saw_starting = false;  // a new sandbox was listed as starting on the way
    Clock::time_point listed_at, settled_at;
    int steady_ticks = 0;
};

void add_steps(Scenario& s) {
    s.steps.every_tick = [&s] {
        testing::probe_page(kProbe, s.probing, s.page);
        for (const auto& v : s.page.value("states", Json::array()))
            if (v.is_string() && v.get<std::string>() == "starting") s.saw_starting = true;
    };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, *s.app, s.home, "box-first");
    s.steps.add(
        "five sandboxes made at once are all listed running",
        [&s] {
            for (const auto& name : kNew)
                if (!testing::make_sandbox_directly(*s.app->http, s.home, name))
                    s.steps.fail("no sandbox " + name);
        },
        [&s] {
            if (!all_running(s.page, "states", kNew.size() + 1)) return false;
            s.listed_at = Clock::now();
            return true;
        });
    s.steps.add("every name tag on the beach reads running", {}, [&s] {
        if (!all_running(s.page, "tags", kNew.size() + 1)) {
            const auto late = Clock::now() - s.listed_at;
            if (late > kTagsBound)
                s.steps.fail("a tag does not read running " +
                             std::to_string(std::chrono::duration<double>(late).count()) +
                             " s after the list");
            return false;
        }
        s.settled_at = Clock::now();
        snapshot_page((s.shots / "beach-five-running.png").string(), [](bool) {});
        return true;
    });
    // Five seconds more (two list polls and more): no tag goes back.
    s.steps.add("and they stay so", {}, [&s] {
        if (!all_running(s.page, "tags", kNew.size() + 1)) s.steps.fail("a tag left running");
        return ++s.steady_ticks >= 20;
    });
}

TEST(Beach, FiveSandboxesMadeAtOnceAllReadRunningOnTheBeachOnceListedRunning) {
    Scenario s;
    s.home = testing::standin_home("qv-beach");
    s.shots = fs::path(QV_BINARY_DIR) / "screenshots";
    fs::create_directories(s.shots);

    App app;
    s.app = &app;
    add_steps(s);
    // New sandboxes stay "starting" for three seconds (longer than a poll), as a real server's do while they boot.
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 250,
                                          {{"QUARNVALE_STANDIN_BOOT_DELAY", "3"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");
    EXPECT_TRUE(s.saw_starting) << "the list never showed a new sandbox starting";
    if (s.steps.failure().empty())
        std::cout << "the tags read running "
                  << std::chrono::duration<double>(s.settled_at - s.listed_at).count()
                  << " s after the list\n";
    testing::remove_home_of_run(s.home);
}

}  // namespace
}  // namespace qv
