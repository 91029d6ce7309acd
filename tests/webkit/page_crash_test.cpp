// A page whose process is killed comes back: the real program's pieces in a real window run the
// stand-in server, the test kills the web engine's page process, and the page must start over,
// find the running server and poll its list again (and still hear when the server stops). A page
// that keeps dying is given up, and its window says so.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../integration/host_support.h"
#include "../integration/proxy_support.h"
#include "app/commands.h"
#include "app/run.h"
#include "webview/gobject.h"
#include "webview/webview.h"
#include "webview/windows.h"
#include "window_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the test reads of the page on every tick; `before` is set on the page before the kill, so
// a page without it is a new one.
const char* kProbe = R"JS((() => ({
  tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
  rows: [...document.querySelectorAll('.sandbox-names li')].map(li => li.textContent),
  eyebrow: document.querySelector('.qv-eyebrow')?.textContent ?? '',
  alert: document.querySelector('[role=alert] pre')?.textContent ?? '',
  before: !!window.__qvBeforeKill,
}))())JS";

struct Scenario {
    fs::path home, log;
    App* app = nullptr;
    testing::Steps steps{std::chrono::minutes(2)};
    int ticks = 0, probe_tick = -100;
    Json page = Json::object();  // the last probe
    bool marked = false;
    size_t polls_at_kill = 0;
    pid_t server = 0;
    Clock::time_point killed_at;
    double seconds_to_back = -1;
    size_t servers_when_back = 0;
    pid_t server_when_back = 0;
};

Json client_json(const Scenario& s) { return testing::saved_client(s.home); }

void add_steps(Scenario& s) {
    s.steps.every_tick = [&s] {
        // One probe at a time; one that a dying page never answers is not waited for.
        if (++s.ticks - s.probe_tick <= 8) return;
        s.probe_tick = s.ticks;
        evaluate_in_page(kProbe, [&s](std::expected<std::string, std::string> r) {
            s.probe_tick = -100;
            if (r)
                if (auto j = parse_json_strict(*r); j && j->is_object()) s.page = *j;
        });
    };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, *s.app, s.home, "box-kept");
    s.steps.add(
        "the page is marked",
        [&s] { evaluate_in_page("window.__qvBeforeKill = true", [&s](auto) { s.marked = true; }); },
        [&s] { return s.marked; });
    s.steps.add(
        "a new page lists the same server's sandbox and polls the list again",
        [&s] {
            s.server = client_json(s).value("pid", 0);
            const auto killed = testing::web_processes();
            if (killed.empty()) return s.steps.fail("no web process found");
            for (pid_t pid : killed) ::kill(pid, SIGKILL);
            s.killed_at = Clock::now();
            s.polls_at_kill = testing_host::list_polls(s.log);
            s.page = Json::object();
        },
        [&s] {
            return s.page.value("tabs", 0) == 3 && !s.page.value("before", true) &&
                   testing::has_row(s.page, "box-kept") &&
                   testing_host::list_polls(s.log) >= s.polls_at_kill + 2;
        });
    // The page that came back hears of the server's end as the first one would have: with its
    // exit status, not only from a list request that found nobody.
    s.steps.add(
        "the page shows that the server stopped",
        [&s] {
            s.seconds_to_back = std::chrono::duration<double>(Clock::now() - s.killed_at).count();
            s.servers_when_back = testing_host::servers_of_home(s.home).size();
            s.server_when_back = client_json(s).value("pid", 0);
            ::kill(s.server, SIGKILL);
        },
        [&s] {
            return s.page.value("eyebrow", "") == "quarnvale stopped" &&
                   s.page.value("alert", "").starts_with("quarnvale up stopped (signal: 9");
        });
}

TEST(PageCrash, AKilledPageComesBackAndPollsTheListAgain) {
    Scenario s;
    s.home = testing::standin_home("qv-crash");
    s.log = s.home / "requests.log";

    App app;
    s.app = &app;
    add_steps(s);
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 250);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");

    ASSERT_GE(s.seconds_to_back, 0) << "the page never came back";
    std::cout << "the page was back and polling " << s.seconds_to_back << " s after the kill\n";
    // It found the server that was running: no second one was started.
    EXPECT_EQ(s.servers_when_back, 1u);
    EXPECT_EQ(s.server_when_back, s.server);

    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);
}

// ---- a page that keeps dying ----------------------------------------------------------------

struct Repeated {
    std::string preview;  // the sandbox page's address
    std::atomic<int>* preview_loads = nullptr;
    testing::Steps steps{std::chrono::minutes(2)};
    int kills = 0;
    bool main_back = false, preview_back = false;
    int asking = 0;  // questions to the pages under way
    std::string main_text, preview_text;
    int preview_loads_at_end = 0;
    gpointer preview_view = nullptr;  // a weak pointer: cleared once the view is finalized
};

// The page itself (not an empty document of a new process), loaded and not marked yet: a new one
// since the last kill.
constexpr const char* kFreshPage =
    "window.__qvMarked === undefined && !!document.querySelector('#app, p') && "
    "document.readyState";

// Runs `script` in a preview's view; `done` gets its result as JSON text, or nothing.
void evaluate_in_view(WebKitWebView* view, const char* script,
                      std::function<void(std::optional<std::string>)> done) {
    using Done = std::function<void(std::optional<std::string>)>;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> cb(static_cast<Done*>(data));
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), result, nullptr);
            if (!value) {
                (*cb)(std::nullopt);
                return;
            }
            GCharsRef json(jsc_value_to_json(value, 0));
            g_object_unref(value);
            (*cb)(json ? std::optional<std::string>(json.get()) : std::nullopt);
        },
        new Done(std::move(done)));
}

GtkWidget* content_of(const char* title) {
    GtkWindow* w = testing::window_titled(title);
    return w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
}

WebKitWebView* preview_view() {
    GtkWidget* preview = content_of("sandbox page");
    return preview && WEBKIT_IS_WEB_VIEW(preview) ? WEBKIT_WEB_VIEW(preview) : nullptr;
}

void kill_pages(Repeated& r) {
    for (pid_t pid : testing::web_processes()) ::kill(pid, SIGKILL);
    r.main_back = r.preview_back = false;
    ++r.kills;
}

void add_steps(Repeated& r) {
    r.steps.describe = [&r] {
        return std::to_string(r.kills) + " kills, pages back: main " + std::to_string(r.main_back) +
               ", preview " + std::to_string(r.preview_back);
    };
    r.steps.add(
        "the preview window opens",
        [&r] {
            auto opened = open_window({"preview-1", r.preview, "sandbox page", 500, 400});
            if (!opened) r.steps.fail(opened.error());
        },
        [&r] {
            WebKitWebView* view = preview_view();
            if (view && !r.preview_view)
                g_object_add_weak_pointer(G_OBJECT(r.preview_view = view), &r.preview_view);
            return view != nullptr;
        });
    for (int kill = 1; kill <= 3; ++kill) {
        const std::string before = " (before kill " + std::to_string(kill) + ")";
        r.steps.add(
            "both pages are (back) up" + before,
            [&r, kill] {
                if (kill > 1) kill_pages(r);
            },
            [&r] {
                if (r.asking == 0 && !(r.main_back && r.preview_back)) {
                    WebKitWebView* view = preview_view();
                    if (!view) return false;
                    r.asking = 2;
                    evaluate_in_page(kFreshPage, [&r](std::expected<std::string, std::string> v) {
                        --r.asking;
                        r.main_back = v && *v == "\"complete\"";
                    });
                    evaluate_in_view(view, kFreshPage, [&r](std::optional<std::string> v) {
                        --r.asking;
                        r.preview_back = v && *v == "\"complete\"";
                    });
                }
                return r.main_back && r.preview_back && r.asking == 0;
            });
        r.steps.add(
            "both pages are marked" + before,
            [&r] {
                WebKitWebView* view = preview_view();
                if (!view) return r.steps.fail("the preview shows no page");
                r.asking = 2;
                evaluate_in_page("window.__qvMarked = true", [&r](auto) { --r.asking; });
                evaluate_in_view(view, "window.__qvMarked = true", [&r](auto) { --r.asking; });
            },
            [&r] { return r.asking == 0; });
    }
    r.steps.add(
        "each window says its page was given up", [&r] { kill_pages(r); },
        [&r] {
            GtkWidget* main = content_of("Quarnvale");
            GtkWidget* preview = content_of("sandbox page");
            if (!main || !GTK_IS_LABEL(main) || !preview || !GTK_IS_LABEL(preview)) return false;
            r.main_text = gtk_label_get_text(GTK_LABEL(main));
            r.preview_text = gtk_label_get_text(GTK_LABEL(preview));
            r.preview_loads_at_end = r.preview_loads->load();
            return true;
        });
}

TEST(PageCrash, APageThatKeepsDyingIsGivenUpAndItsWindowSaysSo) {
    std::atomic<int> loads{0};
    testing::LoopbackServer sandbox([&loads](const testing::Conn& c, const testing::Received& r) {
        if (r.target == "/page") ++loads;
        const std::string page = "<!doctype html><title>sandbox</title><p>a sandbox's page</p>";
        // Not kept by the engine, so each load of the page asks for it again.
        c.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
            "Content-Length: " +
            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    });
    Repeated r;
    r.preview = sandbox.url() + "/page";
    r.preview_loads = &loads;
    add_steps(r);
    g_timeout_add(250, testing::Steps::tick, &r.steps);

    WebAssetTable table{fixture::page_assets, fixture::page_assets_count, {}};
    AppContext ctx = build_generated_context(table);
    ctx.main_window.url = "index.html?idle";
    auto ran = testing::run_window(
        std::move(ctx), [](CommandCall&&) { return false; }, nullptr);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(r.steps.failure(), "");

    EXPECT_EQ(r.kills, 3);
    // Loaded again after each of the first two ends, not after the third.
    EXPECT_EQ(r.preview_loads_at_end, 3);
    EXPECT_EQ(r.main_text,
              "The page stopped working and could not be restored. Close this window and start "
              "Quarnvale Desktop again.");
    EXPECT_EQ(r.preview_text,
              "The page stopped working and could not be restored. Close this window and open the "
              "preview again.");

    // The view taken out of the preview's window goes with the window.
    ASSERT_NE(r.preview_view, nullptr);
    gtk_widget_destroy(GTK_WIDGET(testing::window_titled("sandbox page")));
    testing::run_loop_until(30s, [&r] { return r.preview_view == nullptr; });
    EXPECT_EQ(r.preview_view, nullptr) << "the preview's view outlived its window";
    if (r.preview_view) g_object_remove_weak_pointer(G_OBJECT(r.preview_view), &r.preview_view);
}

}  // namespace
}  // namespace qv
