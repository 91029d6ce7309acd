// The real program's pieces end to end in a real window: the embedded web UI starts the stand-in
// server through the start sequence, polls the sandbox list through the proxy, and never sees the
// key. Screenshots of the screens land in the build directory for people to look at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "app/run.h"
#include "webview/webview.h"
#include "window_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<Json> log_entries(const fs::path& log) {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (auto j = parse_json_strict(line); j) out.push_back(*j);
    }
    return out;
}

double seconds_of(const std::string& iso) {
    // "YYYY-MM-DDTHH:MM:SS.mmmZ": the time of day is enough within one test.
    return std::stoi(iso.substr(11, 2)) * 3600 + std::stoi(iso.substr(14, 2)) * 60 +
           std::stod(iso.substr(17, 6));
}

struct Scenario {
    fs::path home, log, shots;
    App* app = nullptr;
    int phase = 0;
    int ticks = 0;
    int shots_pending = 0;  // snapshots are written asynchronously
    bool key_in_page = true;
    std::vector<std::string> failures;
};

// Clicks the page tab whose text starts with `label`.
std::string click_tab(const std::string& label) {
    return "(() => { const t = [...document.querySelectorAll('[role=tab]')].find(b => "
           "b.textContent.trim().startsWith('" +
           label + "')); if (t) t.click(); return !!t; })()";
}

gboolean tick(gpointer data) {
    auto* s = static_cast<Scenario*>(data);
    ++s->ticks;
    if (s->ticks > 240) {  // two minutes: give up, the assertions below say why
        s->failures.push_back("timed out in phase " + std::to_string(s->phase));
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    auto shot = [s](const std::string& name) {
        ++s->shots_pending;
        snapshot_page((s->shots / (name + ".png")).string(), [s](bool) { --s->shots_pending; });
    };
    switch (s->phase) {
        case 0:
            if (s->ticks == 2) {
                shot("start-screen");
                s->phase = 1;
            }
            break;
        case 1: {
            int polls = 0;
            for (auto& e : log_entries(s->log)) {
                if (e.value("method", "") == "GET" && e.value("path", "") == "/v1/sandboxes")
                    ++polls;
            }
            if (polls >= 4) {
                s->phase = 2;
                std::string key =
                    parse_json_strict(read_text(s->home / ".config/quarnvale/client.json"))
                        ->value("key", "");
                const std::string probe =
                    "(() => { const k = " + Json(key).dump() +
                    "; const seen = [document.documentElement.outerHTML, "
                    "JSON.stringify(localStorage),"
                    " JSON.stringify(sessionStorage), document.cookie,"
                    " JSON.stringify(performance.getEntries().map(e => e.name))].join(' ');"
                    " return seen.includes(k); })()";
                evaluate_in_page(probe, [s](std::expected<std::string, std::string> r) {
                    s->key_in_page = !r || *r != "false";
                    s->phase = 3;
                });
            }
            break;
        }
        case 3:
            shot("sandboxes");
            evaluate_in_page(click_tab("Agents"), [s](auto) { s->phase = 4; });
            s->phase = 99;
            break;
        case 4:
            s->phase = 5;  // let the page draw
            break;
        case 5:
            shot("agents");
            evaluate_in_page(click_tab("This machine"), [s](auto) { s->phase = 6; });
            s->phase = 99;
            break;
        case 6:
            s->phase = 7;
            break;
        case 7:
            if (s->ticks % 4 == 0) {  // the doctor takes a moment
                shot("machine");
                s->phase = 8;
            }
            break;
        case 8:
            // A sandbox of our own, through the new-sandbox dialog.
            evaluate_in_page(click_tab("Sandboxes"), [](auto) {});
            s->phase = 9;
            break;
        case 9:
            evaluate_in_page(
                "(() => { const b = [...document.querySelectorAll('button')].find(x => "
                "x.textContent.trim().endsWith('New')); if (b) b.click(); return !!b; })()",
                [](auto) {});
            s->phase = 10;
            break;
        case 10:
            evaluate_in_page(
                "(() => { const i = document.querySelector('form.qv-dialog input[name=name]');"
                " if (!i) return false; i.value = 'box-window'; i.dispatchEvent(new "
                "Event('input'));"
                " i.form.requestSubmit(); return true; })()",
                [](auto) {});
            s->phase = 11;
            break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: {
            // Each detail tab in turn, a few seconds apart so its stream or socket is busy.
            static const char* tabs[] = {"Terminal", "Preview", "Live", "Events"};
            static int wait = 0;
            if (++wait < 6) break;
            wait = 0;
            const int index = s->phase - 11;
            if (index > 0) shot(std::string("detail-") + tabs[index - 1]);
            if (index < 4) {
                evaluate_in_page(
                    std::string("(() => { const t = [...document.querySelectorAll("
                                "'[aria-label=\"Sandbox views\"] [role=tab]')].find(b => "
                                "b.textContent.trim().startsWith('") +
                        tabs[index] + "')); if (t) t.click(); return !!t; })()",
                    [](auto) {});
            }
            ++s->phase;
            break;
        }
        case 16:
            // A busy machine may still be writing the last pictures.
            if (s->shots_pending > 0) break;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        default:
            break;
    }
    return G_SOURCE_CONTINUE;
}

TEST(DesktopApp, StartsTheServerPollsThroughTheProxyAndKeepsTheKeyOutOfThePage) {
    Scenario s;
    s.home = testing::standin_home("qv-e2e");
    s.log = s.home / "requests.log";
    s.shots = fs::path(QV_BINARY_DIR) / "screenshots";
    fs::create_directories(s.shots);
    setenv("QUARNVALE_STANDIN_LOG", s.log.c_str(), 1);

    App app;
    s.app = &app;

    auto ran = testing::run_real_app(app, 500, tick, &s);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(s.failures.empty()) << s.failures.front();

    // The list was polled through the proxy with the real key, about every 2 s.
    const std::string key =
        parse_json_strict(read_text(s.home / ".config/quarnvale/client.json"))->value("key", "");
    std::vector<double> times;
    for (auto& e : log_entries(s.log)) {
        // Actions refresh the list at once; the steady poll is what comes before the first one.
        if (e.value("method", "") == "POST") break;
        if (e.value("method", "") != "GET" || e.value("path", "") != "/v1/sandboxes") continue;
        EXPECT_EQ(e.value("authorization", ""), "Bearer " + key);
        times.push_back(seconds_of(e.value("time", "00:00:00T00:00:00.000Z")));
    }
    ASSERT_GE(times.size(), 4u);
    for (size_t i = 2; i < times.size(); ++i) {
        EXPECT_NEAR(times[i] - times[i - 1], 2.0, 1.0) << "poll " << i;
    }
    EXPECT_FALSE(s.key_in_page);

    // The exit hook killed the server it started: its port no longer answers.
    const std::string url =
        parse_json_strict(read_text(s.home / ".config/quarnvale/client.json"))->value("url", "");
    auto after = app.http->fetch({"GET", url + "/v1/project", {}, std::nullopt, {2000, 2000}}, {});
    EXPECT_FALSE(after.has_value());
    // The terminal socket went straight from the page to the sandbox agent, allowed by the policy,
    // with the token as a subprotocol.
    bool terminal_socket = false;
    for (auto& e : log_entries(s.log)) {
        if (e.value("path", "").find("/terminal") != std::string::npos &&
            e.contains("subprotocols") &&
            e["subprotocols"].dump().find("quarnvale") != std::string::npos) {
            terminal_socket = true;
        }
    }
    EXPECT_TRUE(terminal_socket);
    for (const char* name : {"start-screen", "sandboxes", "agents", "machine", "detail-Terminal",
                             "detail-Preview", "detail-Live", "detail-Events"}) {
        EXPECT_TRUE(fs::exists(s.shots / (std::string(name) + ".png"))) << name;
    }
    testing::remove_home_of_run(s.home);
}

}  // namespace
}  // namespace qv
