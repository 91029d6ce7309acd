// A preview window's web process renders a sandbox's page: it must hold none of the program's
// connections. The real program's pieces in a real window start the stand-in (which must hold
// none of our sockets and pipes either); the page opens a metrics stream through the proxy, then
// a preview window, then aborts the stream: the server must see that stream's connection closed,
// as nobody else keeps it open. Of the libraries and modules that such a run has loaded, none
// calls a way to start a child that the program does not cover.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();
    bool probing = false;
    std::string base_url, sandbox;
    int web_processes_before = 0;
    Clock::time_point aborted_at;
    double seconds_to_closed = -1;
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

// Every shared object this process has loaded, from its memory map.
std::set<std::string> loaded_objects() {
    std::set<std::string> found;
    std::istringstream maps(testing_host::read_file("/proc/self/maps"));
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find(" /");
        if (path != std::string::npos && line.find(".so", path) != std::string::npos)
            found.insert(line.substr(path + 1));
    }
    return found;
}

// The ways to start a child that the program does not cover which `object` calls, as nm reads
// its dynamic symbols.
std::vector<std::string> uncovered_calls(const std::string& object) {
    std::set<std::string> uncovered;
    std::istringstream names(QV_SPAWN_UNCOVERED);
    for (std::string name; std::getline(names, name, ',');) uncovered.insert(name);
    std::vector<std::string> calls;
    FILE* listing =
        ::popen((std::string(QV_NM) + " -D --undefined-only '" + object + "'").c_str(), "r");
    if (!listing) return {"(nm did not start)"};
    char line[512];
    while (::fgets(line, sizeof line, listing)) {
        std::istringstream fields(line);
        std::string kind, symbol;
        fields >> kind >> symbol;
        symbol = symbol.substr(0, symbol.find('@'));
        if (kind == "U" && uncovered.contains(symbol)) calls.push_back(symbol);
    }
    if (::pclose(listing) != 0) calls.push_back("(nm failed)");
    return calls;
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

void add_steps(Scenario& s) {
    s.steps.every_tick = [&s] { testing::probe_page(kProbe, s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, *s.app, s.home);
    s.steps.add(
        "records flow on a metrics stream the page opened",
        [&s] {
            {  // the server this window started shares none of our sockets and pipes
                const std::string server = std::to_string(client_json(s).value("pid", 0));
                const auto ours = sockets_and_pipes("self", 0);
                for (const auto& held : sockets_and_pipes(server, 3))
                    if (ours.contains(held)) ADD_FAILURE() << "quarnvale up holds our " << held;
            }
            if (!make_sandbox(s)) return s.steps.fail("no sandbox made");
            s.web_processes_before = static_cast<int>(testing::web_processes().size());
            invoke_from_page(
                "(() => { const ipc = window.__QV_IPC__; const ch = new ipc.Channel();"
                " const seen = window.__fdStream = { kinds: [] };"
                " ch.onmessage = (m) => seen.kinds.push(m.kind);"
                " ipc.invoke('api_fetch', { request: { id: " +
                std::to_string(kStreamId) + ", method: 'GET', url: " +
                to_compact(Json(s.base_url + "/v1/sandboxes/" + s.sandbox +
                                "/metrics/stream?follow=true")) +
                ", headers: [['authorization', 'Bearer placeholder-key-for-pages']], body: null },"
                " onEvent: ch }).catch((e) => { seen.failed = String(e); });"
                " return true; })()");
        },
        [&s] {
            const Json stream = s.page.value("stream", Json());
            if (!stream.is_object()) return false;
            if (stream.contains("failed")) {
                s.steps.fail("the stream failed");
                return false;
            }
            bool chunk = false;
            for (const auto& k : stream.value("kinds", Json::array()))
                chunk = chunk || k == "chunk";
            return chunk && logged(s, "request");
        });
    s.steps.add(
        "a preview window has loaded in a web process of its own",
        [&s] {
            invoke_from_page("window.__QV_IPC__.invoke('open_preview', { url: " +
                             to_compact(Json(s.base_url + "/preview/" + s.sandbox + "/9/")) +
                             ", title: " + to_compact(Json(kPreviewTitle)) + " }); true");
        },
        [&s] {
            GtkWindow* w = testing::window_titled(kPreviewTitle);
            auto* view = w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
            if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view))
                return false;
            return static_cast<int>(testing::web_processes().size()) > s.web_processes_before;
        });
    // Closed in about a second when nobody else holds the connection; a copy in the preview's
    // web process keeps it open until the sandbox goes.
    s.steps.add(
        "the server sees the aborted stream closed",
        [&s] {
            if (logged(s, "closed")) return s.steps.fail("the stream closed before it was aborted");
            invoke_from_page("window.__QV_IPC__.invoke('api_abort', { id: " +
                             std::to_string(kStreamId) + " }); true");
            s.aborted_at = Clock::now();
        },
        [&s] {
            if (!logged(s, "closed")) return false;
            s.seconds_to_closed =
                std::chrono::duration<double>(Clock::now() - s.aborted_at).count();
            return true;
        });
}

TEST(Descriptors, AnAbortedStreamClosesAlthoughAPreviewOpenedMeanwhile) {
    Scenario s;
    s.home = testing::standin_home("qv-fds");

    App app;
    s.app = &app;
    add_steps(s);
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 250,
                                          {{"QUARNVALE_STANDIN_HEARTBEAT", "0.3"}});
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(s.steps.failure(), "");
    std::cout << "the server saw the aborted stream closed after " << s.seconds_to_closed << " s\n";

    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);

    // What a real window, its pages and a preview have loaded: GL drivers, input methods, image
    // loaders and their libraries included. The scan names a library that calls one.
    EXPECT_EQ(uncovered_calls(QV_SPAWN_CHECK_FIXTURE), std::vector<std::string>{"wordexp"});
    const auto objects = loaded_objects();
    EXPECT_GT(objects.size(), 50u);
    for (const auto& object : objects)
        for (const auto& call : uncovered_calls(object))
            ADD_FAILURE() << object << " calls " << call << ", which the program does not cover";
}

}  // namespace
}  // namespace qv
