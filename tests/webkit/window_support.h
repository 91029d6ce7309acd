// What the real-window tests share: the fixture page, finding a window, and running the real
// program's pieces against the stand-in server in a throw-away home.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../integration/host_support.h"
#include "app/app.h"
#include "app/commands.h"
#include "app/run.h"
#include "base/http.h"
#include "base/json.h"
#include "webview/webview.h"

namespace qv::fixture {
extern const EmbeddedAsset page_assets[];
extern const std::size_t page_assets_count;
}  // namespace qv::fixture

namespace qv::testing {

// The fixture page's context, its main window on `url` (nullptr: the configured page), its policy
// allowing the scripts the layer injects, as the program's own page does.
inline AppContext fixture_context(const char* url = nullptr) {
    WebAssetTable table{fixture::page_assets, fixture::page_assets_count, {}};
    table.global_script_hashes = embedded_web_assets().global_script_hashes;
    AppContext ctx = build_generated_context(table);
    if (url) ctx.main_window.url = url;
    return ctx;
}

// Runs the application's window, once per process: its runtime and web context live until the
// process ends, and a first window's page, timers and pending answers would go on under a second.
// So each real-window test runs in a process of its own, as ctest runs every TEST; by hand, pick
// one with --gtest_filter. A second window in one process is refused at once, with that reason.
inline std::expected<void, std::string> run_window(AppContext ctx, CommandHandler handler,
                                                   std::function<void(RunEvent)> on_event) {
    static bool opened = false;
    if (opened)
        return std::unexpected(std::string(
            "a real window already ran in this process: run each real-window test alone "
            "(ctest does; by hand, --gtest_filter=Suite.Name)"));
    opened = true;
    return run_application(std::move(ctx), std::move(handler), std::move(on_event));
}

inline GtkWindow* window_titled(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

// The client credentials the stand-in saved in `home` (empty when there are none yet).
inline Json saved_client(const std::filesystem::path& home) {
    auto j = parse_json_strict(testing_host::read_file(home / ".config/quarnvale/client.json"));
    return j && j->is_object() ? *j : Json::object();
}

// Calls the server's API at `path` (under /v1) with the saved key, as another client would; the
// server's answer, or nothing when it refused.
inline std::optional<Json> call_server(HttpClient& http, const std::filesystem::path& home,
                                       const std::string& method, const std::string& path,
                                       const std::string& body = "") {
    const Json saved = saved_client(home);
    std::string base = saved.value("url", "");
    while (base.ends_with('/')) base.pop_back();
    HttpRequest request{method,
                        base + "/v1" + path,
                        {{"authorization", "Bearer " + saved.value("key", "")},
                         {"content-type", "application/json"}},
                        body,
                        {}};
    auto answer = http.fetch(std::move(request), {});
    if (!answer || answer->head.status / 100 != 2) return std::nullopt;
    auto parsed = parse_json_strict(answer->body);
    return parsed ? *parsed : Json::object();
}

// Makes a sandbox straight through the server's API, so the page's list has something to show;
// the server's answer, or nothing when it refused.
inline std::optional<Json> make_sandbox_directly(HttpClient& http,
                                                 const std::filesystem::path& home,
                                                 const std::string& name) {
    return call_server(http, home, "POST", "/sandboxes", to_compact(Json{{"name", name}}));
}

// Reads the page with the script `probe` into `page`, one read at a time: `probing` says that
// one is still out. Both must outlive the main loop's run.
inline void probe_page(const char* probe, bool& probing, Json& page) {
    if (probing) return;
    probing = true;
    evaluate_in_page(probe, [&probing, &page](std::expected<std::string, std::string> r) {
        probing = false;
        if (r)
            if (auto j = parse_json_strict(*r); j && j->is_object()) page = *j;
    });
}

// Does the probed page's list show a row naming `name`?
inline bool has_row(const Json& page, const std::string& name) {
    for (const auto& row : page.value("rows", Json::array()))
        if (row.get<std::string>().find(name) != std::string::npos) return true;
    return false;
}

// Every live process of the web engine (page, network and any other helper) under `root`, which
// started it directly or through a helper; with a `kind`, only those whose name starts so.
inline std::vector<pid_t> engine_processes(pid_t root, std::string_view kind = "WebKit") {
    namespace fs = std::filesystem;
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid → parent, name
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read without exceptions: a process may end while we read.
        const std::string stat = testing_host::read_file(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state == "Z") continue;
        procs[std::stoi(name)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> found;
    for (const auto& [pid, info] : procs) {
        if (!info.second.starts_with(kind)) continue;
        for (pid_t up = info.first; up > 1 && procs.contains(up); up = procs[up].first) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// The web engine's page processes that this test process started, directly or through a helper.
inline std::vector<pid_t> web_processes() { return engine_processes(getpid(), "WebKitWebProces"); }

// A fresh home (in the temporary folder, named after `prefix`) with the stand-in installed as the
// server, made the process's HOME; the agents' login shell is kept out of the way.
inline std::filesystem::path standin_home(const std::string& prefix) {
    const auto home = testing_host::temp_folder(prefix);
    testing_host::install_standin(home / ".local/bin/quarnvale");
    for (const auto& name : testing_host::names_pointing_elsewhere()) unsetenv(name.c_str());
    setenv("HOME", home.c_str(), 1);
    setenv("SHELL", "/bin/false", 1);
    return home;
}

// Removes the home of a test that ran the program's pieces in this process. The web engine's
// processes it started live as long as its engine context, that is as long as this process, and
// write into the home's data and cache folders meanwhile: they are ended first. Then the home
// goes as any other, once nothing else of it runs (a server the exit should have stopped is a
// failure).
inline void remove_home_of_run(const std::filesystem::path& home) {
    for (pid_t pid : engine_processes(getpid())) ::kill(pid, SIGKILL);
    testing_host::remove_home(home);
}

// Runs the main loop until `ready` holds, asking it at least every 100 ms, or for `limit` at
// most (a way out for a broken run, not a measure). Whether it holds in the end.
inline bool run_loop_until(std::chrono::seconds limit, const std::function<bool()>& ready) {
    const guint wake = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool held = false;
    while (!(held = ready()) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return held;
}

// A real-window test as a list of steps on the main loop: each step does something once, then
// waits, tick by tick, until a state holds; the next step follows on the tick it holds. The
// overall bound only keeps a broken run from hanging: a run still waiting then fails, naming the
// step. Drive it with `g_timeout_add(ms, Steps::tick, &steps)` (or run_real_app); the loop quits
// after the last step or at the first failure.
class Steps {
  public:
    explicit Steps(std::chrono::seconds limit) : limit_(limit) {}
    Steps(const Steps&) = delete;
    Steps& operator=(const Steps&) = delete;
    ~Steps() { g_source_remove_by_user_data(this); }

    // `act` (empty: nothing) runs once as the step begins; `until` (empty: holds at once) is
    // asked on every later tick.
    void add(std::string name, std::function<void()> act, std::function<bool()> until = {}) {
        steps_.push_back({std::move(name), std::move(act), std::move(until)});
    }

    // Runs on every tick before the step's condition is asked (to probe the page, say).
    std::function<void()> every_tick;
    // What the test sees, for a failure's message.
    std::function<std::string()> describe;

    // Ends the run: `why` went wrong in the current step.
    void fail(const std::string& why) {
        if (!failure_.empty()) return;
        failure_ = why + " (step \"" + current() + "\"" + (describe ? ", " + describe() : "") + ")";
        gtk_main_quit();
    }

    // "" when every step came about; else what went wrong, or where the run stopped.
    std::string failure() const {
        if (!failure_.empty() || at_ == steps_.size()) return failure_;
        return "the run ended in step \"" + current() + "\"";
    }

    static gboolean tick(gpointer steps) {
        return static_cast<Steps*>(steps)->advance() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

  private:
    struct Step {
        std::string name;
        std::function<void()> act;
        std::function<bool()> until;
    };
    using Clock = std::chrono::steady_clock;

    std::string current() const { return at_ < steps_.size() ? steps_[at_].name : "none"; }

    // One tick; false once the run is over.
    bool advance() {
        if (!failure_.empty()) return false;
        if (!began_) {
            began_ = true;
            deadline_ = Clock::now() + limit_;
            return begin_step();
        }
        if (every_tick) every_tick();
        if (!failure_.empty()) return false;
        const auto& until = steps_[at_].until;
        if (!until || until()) {
            ++at_;
            return begin_step();
        }
        if (failure_.empty() && Clock::now() >= deadline_)
            fail("not there after " + std::to_string(limit_.count()) + " s");
        return failure_.empty();
    }

    bool begin_step() {
        if (at_ == steps_.size()) {
            gtk_main_quit();
            return false;
        }
        if (steps_[at_].act) steps_[at_].act();
        return failure_.empty();
    }

    std::vector<Step> steps_;
    size_t at_ = 0;
    bool began_ = false;
    std::chrono::seconds limit_;
    Clock::time_point deadline_;
    std::string failure_;
};

// The start that tests on the real program share, with the page probed into `page`: the server
// runs and the page shows it; then, given a `sandbox` name, a sandbox of that name made through
// the server's API shows in the list.
inline void add_ready_steps(Steps& steps, const Json& page, App& app,
                            const std::filesystem::path& home, const std::string& sandbox = "") {
    steps.add("the server runs and the page shows it", {},
              [&page] { return page.value("tabs", 0) == 3; });
    if (sandbox.empty()) return;
    steps.add(
        "the list shows a sandbox made meanwhile",
        [&steps, &app, home, sandbox] {
            if (!make_sandbox_directly(*app.http, home, sandbox)) steps.fail("no sandbox made");
        },
        [&page, sandbox] { return has_row(page, sandbox); });
}

// Gives `app` the program's data folder and an HTTP client, as the program does, then runs the
// application with the embedded UI and the real commands until it exits; `tick` is called every
// `tick_ms` on the main thread to drive and watch the page.
inline std::expected<void, std::string> run_real_app(App& app, guint tick_ms, GSourceFunc tick,
                                                     gpointer data) {
    auto http = HttpClient::create();
    if (!http) return std::unexpected("HTTP client: " + http.error());
    app.data_dir = app_data_dir();
    app.http = *http;
    g_timeout_add(tick_ms, tick, data);
    return run_window(
        build_generated_context(embedded_web_assets()),
        [&app](CommandCall&& call) { return host_commands_dispatch(app, std::move(call)); },
        [&app](RunEvent e) { on_run_event(app, e); });
}

// Runs a scenario's `steps` in the real application against the stand-in installed in `home`:
// it starts at once, logs its requests to home/requests.log and takes `settings` for this run.
inline std::expected<void, std::string> run_standin_steps(
    App& app, const std::filesystem::path& home, Steps& steps, guint tick_ms,
    std::initializer_list<std::pair<const char*, const char*>> settings = {}) {
    setenv("QUARNVALE_STANDIN_BOOT_DELAY", "0", 1);
    setenv("QUARNVALE_STANDIN_LOG", (home / "requests.log").c_str(), 1);
    for (const auto& [name, value] : settings) setenv(name, value, 1);
    auto ran = run_real_app(app, tick_ms, Steps::tick, &steps);
    unsetenv("QUARNVALE_STANDIN_LOG");
    for (const auto& [name, value] : settings) unsetenv(name);
    return ran;
}

// The fixture pages end by calling `test_done` with what they saw. A test's command handler
// offers every call to `take`, which keeps those results and ends the run.
struct PageResults {
    Json results;
    bool done = false;

    bool take(CommandCall& call) {
        if (call.name() != "test_done") return false;
        results = call.args().at("results");
        done = true;
        call.resolve(Json());
        gtk_main_quit();
        return true;
    }
};

// Runs the application on the fixture page until the page is done, or for `limit_s` seconds at
// most, so a broken page cannot hang the test run. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void run_fixture_page(AppContext ctx, CommandHandler handler, guint limit_s,
                             const PageResults& page) {
    g_timeout_add_seconds(
        limit_s,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    auto ran = run_window(std::move(ctx), std::move(handler), nullptr);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_TRUE(page.done) << "the fixture page did not finish";
}

}  // namespace qv::testing
