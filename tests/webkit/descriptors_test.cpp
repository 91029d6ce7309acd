// A preview window's web process renders a sandbox's page: it must hold none of the program's
// connections. The real program's pieces in a real window start the stand-in (which must hold
// none of our sockets and pipes either); the page opens a metrics stream through the proxy, then
// a preview window, then aborts the stream: the server must see that stream's connection closed,
// as nobody else keeps it open.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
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

constexpr uint64_t kStreamId = 4242424242;
constexpr const char* kPreviewTitle = "descriptor preview";

const char* kProbe = R"JS((() => ({
  tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
  stream: window.__fdStream ?? null,
}))())JS";

struct Scenario {
    fs::path home;
    App* app = nullptr;
    int phase = 0;
    int ticks = 0;
    Json page = Json::object();
    bool probing = false;
    std::string base_url, sandbox;
    int web_processes_before = 0;
    Clock::time_point aborted_at;
    double seconds_to_closed = -1;
    std::vector<std::string> failures;
};

Json client_json(const Scenario& s) { return testing::saved_client(s.home); }

// The stand-in's request log: was the metrics stream asked for, and has it seen it closed?
bool logged(const Scenario& s, const std::string& event) {
    std::istringstream in(testing_host::read_file(s.home / "requests.log"));
    for (std::string line; std::getline(in, line);) {
        auto j = parse_json_strict(line);
        if (j && j->value("event", "") == event &&
            j->value("path", "").find("/metrics/stream") != std::string::npos)
            return true;
    }
    return false;
}

// The sockets and pipes a process holds, from descriptor `from` up.
std::set<std::string> sockets_and_pipes(const std::string& pid, int from) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
        if (std::stoi(e.path().filename().string()) < from) continue;
        const std::string what = fs::read_symlink(e.path(), ec).string();
        if (what.starts_with("socket:") || what.starts_with("pipe:")) found.insert(what);
    }
    return found;
}

bool make_sandbox(Scenario& s) {
    auto made = testing::make_sandbox_directly(*s.app->http, s.home, "fd-box");
    if (!made || !made->contains("id")) return false;
    s.base_url = client_json(s).value("url", "");
    while (s.base_url.ends_with('/')) s.base_url.pop_back();
    s.sandbox = (*made)["id"].get<std::string>();
    return true;
}

void invoke_from_page(const std::string& call) {
    evaluate_in_page(call, [](auto) {});
}

gboolean tick(gpointer data) {
    auto* s = static_cast<Scenario*>(data);
    auto give_up = [s](const std::string& why) {
        s->failures.push_back(why + " (phase " + std::to_string(s->phase) + ", page " +
                              to_compact(s->page) + ")");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    if (++s->ticks > 720) return give_up("timed out");  // three minutes
    testing::probe_page(kProbe, s->probing, s->page);
    const Json& page = s->page;
    switch (s->phase) {
        case 0:  // the server runs and the page shows it: open a metrics stream from the page
            if (page.value("tabs", 0) != 3) break;
            {  // the server this window started shares none of our sockets and pipes
                const std::string server = std::to_string(client_json(*s).value("pid", 0));
                const auto ours = sockets_and_pipes("self", 0);
                for (const auto& held : sockets_and_pipes(server, 3))
                    if (ours.contains(held))
                        s->failures.push_back("quarnvale up holds our " + held);
            }
            if (!make_sandbox(*s)) return give_up("no sandbox made");
            s->web_processes_before = static_cast<int>(testing::web_processes().size());
            invoke_from_page(
                "(() => { const ipc = window.__QV_IPC__; const ch = new ipc.Channel();"
                " const seen = window.__fdStream = { kinds: [] };"
                " ch.onmessage = (m) => seen.kinds.push(m.kind);"
                " ipc.invoke('api_fetch', { request: { id: " +
                std::to_string(kStreamId) + ", method: 'GET', url: " +
                to_compact(Json(s->base_url + "/v1/sandboxes/" + s->sandbox +
                                "/metrics/stream?follow=true")) +
                ", headers: [['authorization', 'Bearer placeholder-key-for-pages']], body: null },"
                " onEvent: ch }).catch((e) => { seen.failed = String(e); });"
                " return true; })()");
            s->phase = 1;
            break;
        case 1: {  // records flow: now a preview window, with a web process of its own
            const Json stream = page.value("stream", Json());
            if (!stream.is_object()) break;
            if (stream.contains("failed")) return give_up("the stream failed");
            bool chunk = false;
            for (const auto& k : stream.value("kinds", Json::array()))
                chunk = chunk || k == "chunk";
            if (!chunk || !logged(*s, "request")) break;
            invoke_from_page("window.__QV_IPC__.invoke('open_preview', { url: " +
                             to_compact(Json(s->base_url + "/preview/" + s->sandbox + "/9/")) +
                             ", title: " + to_compact(Json(kPreviewTitle)) + " }); true");
            s->phase = 2;
            break;
        }
        case 2: {  // the preview has loaded: abort the stream
            GtkWindow* w = testing::window_titled(kPreviewTitle);
            auto* view = w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
            if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) break;
            if (static_cast<int>(testing::web_processes().size()) <= s->web_processes_before) break;
            if (logged(*s, "closed")) return give_up("the stream closed before it was aborted");
            invoke_from_page("window.__QV_IPC__.invoke('api_abort', { id: " +
                             std::to_string(kStreamId) + " }); true");
            s->aborted_at = Clock::now();
            s->phase = 3;
            break;
        }
        case 3: {
            const double since =
                std::chrono::duration<double>(Clock::now() - s->aborted_at).count();
            if (logged(*s, "closed")) {
                s->seconds_to_closed = since;
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            // Closed in about a second when nobody else holds the connection; a copy in the
            // preview's web process keeps it open until the sandbox goes.
            if (since > 30) return give_up("the server never saw the aborted stream closed");
            break;
        }
        default:
            break;
    }
    return G_SOURCE_CONTINUE;
}

TEST(Descriptors, AnAbortedStreamClosesAlthoughAPreviewOpenedMeanwhile) {
    Scenario s;
    s.home = testing::standin_home("qv-fds");
    setenv("QUARNVALE_STANDIN_BOOT_DELAY", "0", 1);
    setenv("QUARNVALE_STANDIN_HEARTBEAT", "0.3", 1);
    setenv("QUARNVALE_STANDIN_LOG", (s.home / "requests.log").c_str(), 1);

    App app;
    s.app = &app;
    auto ran = testing::run_real_app(app, 250, tick, &s);
    unsetenv("QUARNVALE_STANDIN_LOG");
    unsetenv("QUARNVALE_STANDIN_HEARTBEAT");
    ASSERT_TRUE(ran) << ran.error();
    for (const auto& failure : s.failures) ADD_FAILURE() << failure;
    ASSERT_GE(s.seconds_to_closed, 0);
    std::cout << "the server saw the aborted stream closed after " << s.seconds_to_closed << " s\n";

    EXPECT_TRUE(testing_host::servers_of_home(s.home).empty());
    for (pid_t pid : testing_host::servers_of_home(s.home)) ::kill(pid, SIGKILL);
    fs::remove_all(s.home);
}

}  // namespace
}  // namespace qv
