// One subject of the typing benchmark (bench/typing_lag.py drives it): types keys on the real
// keyboard of the X display (the X test extension) into an open terminal, at a fixed pace, and
// prints when each key was typed and when its bytes reached the server.
//
//   typing_bench real --input-log FILE [--keys N] [--gap-ms MS]
//       the program itself (its embedded web UI and its real commands) against the stand-in
//       server saved in $HOME: it opens the first sandbox's terminal, as a user does, and types
//       into it;
//   typing_bench bare --input-log FILE --socket WS_URL --token TOKEN --xterm DIR [...]
//       the floor: a bare GTK window with one web view showing a page of nothing but the same
//       xterm.js (DIR is ui/node_modules/@xterm), connected to the same server's terminal socket,
//       each key written straight to the socket.
//
// The stand-in appends one line per "stdin" frame to FILE as it reads it (its
// QUARNVALE_STANDIN_INPUT_LOG): CLOCK_MONOTONIC seconds and the bytes in hex. Keys are typed on a
// thread of their own with its own display connection, each at t0 + i * gap on the same clock,
// while the main loop runs untouched: nothing of the benchmark looks at the page between the
// first key and the last byte's arrival. Output, one line each:
//   key <i> <typed seconds> <received seconds>
//   done
// and the exit status is 0; a subject that never got ready, or bytes that did not all arrive
// (or not in order), print "failed <why>" and exit 1. "cpu" lines give the CPU ticks of this
// process and its web engine processes before and after.
//
// For digging into the real subject (never for the figures): QV_TYPING_TRACE=1 prints how long
// each keydown waited before the page handled it, the display frames' gaps, every rectangle
// the window repainted and the main loop's longest stall; QV_TYPING_PREP=SCRIPT runs SCRIPT in
// the page just before the keys (to try a change without a build); QV_TYPING_SHOT=FILE.png
// snapshots the page then; QV_TYPING_PERF=FILE records `perf` samples of this process and its
// web process while typing.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/run.h"
#include "base/http.h"
#include "base/json.h"
#include "host/layer.h"
#include "webview/webview.h"

// Last: it takes back macros of Xlib that clash with ordinary names.
#include "../tests/input/x_test_input.h"

namespace {

using namespace qv;

struct Options {
    std::string mode, input_log, socket, token, xterm;
    int keys = 200;
    double gap_ms = 5;
};

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& why) {
    std::printf("failed %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(1);
}

// The keys typed: lower-case letters in turn, one byte each.
char key_char(int i) { return static_cast<char>('a' + i % 26); }

// CPU ticks (user + system) of this process and each web engine process, by name.
std::string cpu_of_tree() {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; rest >> x;) f.push_back(x);
        if (f.size() < 13) continue;
        const bool ours = std::stoi(name) == getpid() || std::stoi(f[1]) == getpid();
        if (!ours) continue;
        out += comm + "=" + std::to_string(std::stol(f[11]) + std::stol(f[12])) + " ";
    }
    return out;
}

// ---- the measurement, shared by both subjects ---------------------------------------------

struct Measure {
    Options opt;
    std::vector<double> typed;
    std::uintmax_t log_start = 0;
    std::string cpu_before;
    std::function<void()> finished;  // after the last byte arrived (or the wait gave up)

    // Types the keys on a thread of its own; the main loop is told when it is done.
    void start() {
        std::error_code ec;
        log_start = std::filesystem::file_size(opt.input_log, ec);
        if (ec) log_start = 0;
        typed.assign(static_cast<size_t>(opt.keys), 0.0);
        cpu_before = cpu_of_tree();
        // QV_TYPING_PERF=FILE: samples of this process and its web processes while typing.
        if (const char* perf = getenv("QV_TYPING_PERF")) {
            std::string pids = std::to_string(getpid());
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
                std::ifstream in(entry.path() / "stat");
                std::string line;
                std::getline(in, line);
                if (line.find("(WebKitWebProces)") == std::string::npos) continue;
                std::istringstream rest(line.substr(line.rfind(')') + 2));
                std::string state;
                int parent = 0;
                rest >> state >> parent;
                if (parent == getpid()) pids += "," + name;
            }
            const std::string cmd =
                std::string("perf record -F 499 -g -p ") + pids + " -o " + perf + " -- sleep 4";
            g_spawn_command_line_async(cmd.c_str(), nullptr);
            g_usleep(300000);
        }
        std::thread([this] {
            Display* display = XOpenDisplay(nullptr);
            if (!display) fail("no display for the keys");
            std::vector<KeyCode> codes;
            for (int i = 0; i < opt.keys; ++i)
                codes.push_back(XKeysymToKeycode(display, static_cast<KeySym>(key_char(i))));
            const double t0 = monotonic_seconds() + 0.05;
            for (int i = 0; i < opt.keys; ++i) {
                const double at = t0 + i * opt.gap_ms / 1000.0;
                timespec ts{static_cast<time_t>(at),
                            static_cast<long>((at - static_cast<time_t>(at)) * 1e9)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                typed[static_cast<size_t>(i)] = monotonic_seconds();
                XTestFakeKeyEvent(display, codes[static_cast<size_t>(i)], 1, 0);
                XTestFakeKeyEvent(display, codes[static_cast<size_t>(i)], 0, 0);
                XFlush(display);
            }
            XSync(display, 0);
            XCloseDisplay(display);
            g_idle_add(
                [](gpointer self) -> gboolean {
                    static_cast<Measure*>(self)->await_bytes();
                    return G_SOURCE_REMOVE;
                },
                this);
        }).detach();
    }

    // The bytes the server read since the start, each with the time its frame was read.
    std::vector<std::pair<char, double>> received() const {
        std::vector<std::pair<char, double>> bytes;
        std::ifstream in(opt.input_log);
        in.seekg(static_cast<std::streamoff>(log_start));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            double at = 0;
            std::string hex;
            if (!(fields >> at >> hex)) continue;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.emplace_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)), at);
        }
        return bytes;
    }

    // Waits, reading only the server's log, until every key's byte arrived; then reports.
    void await_bytes() {
        const double give_up = monotonic_seconds() + 30;
        struct Wait {
            Measure* m;
            double give_up;
        };
        g_timeout_add(
            20,
            [](gpointer p) -> gboolean {
                auto* w = static_cast<Wait*>(p);
                const auto bytes = w->m->received();
                if (static_cast<int>(bytes.size()) < w->m->opt.keys &&
                    monotonic_seconds() < w->give_up)
                    return G_SOURCE_CONTINUE;
                w->m->report(bytes);
                delete w;
                return G_SOURCE_REMOVE;
            },
            new Wait{this, give_up});
    }

    void report(const std::vector<std::pair<char, double>>& bytes) {
        if (static_cast<int>(bytes.size()) < opt.keys)
            fail("only " + std::to_string(bytes.size()) + " of " + std::to_string(opt.keys) +
                 " bytes reached the server");
        for (int i = 0; i < opt.keys; ++i) {
            const auto& [c, at] = bytes[static_cast<size_t>(i)];
            if (c != key_char(i)) fail("byte " + std::to_string(i) + " arrived out of order");
            std::printf("key %d %.6f %.6f\n", i, typed[static_cast<size_t>(i)], at);
        }
        std::printf("cpu %s-> %s\n", cpu_before.c_str(), cpu_of_tree().c_str());
        std::printf("done\n");
        std::fflush(stdout);
        if (finished) finished();
    }
};

// ---- the real program ---------------------------------------------------------------------

// What the driver reads of the page while it opens the terminal (never while typing).
const char* kProbe = R"JS((() => {
  const row = document.querySelector('button.row[data-id]');
  const rows = [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent);
  const at = document.activeElement;
  return {
    tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
    row: !!row,
    status: document.querySelector('.term-status')?.textContent ?? '',
    prompt: rows.some((r) => r.includes('sandbox:')),
    keyboard: !!at && at.classList.contains('xterm-helper-textarea'),
  };
})())JS";

const char* kOpenFirst =
    "(() => { const r = document.querySelector('button.row[data-id]'); r?.click(); return !!r; "
    "})()";

const char* kFocusTerminal =
    "(() => { const t = document.querySelector('.xterm-helper-textarea'); t?.focus(); "
    "return document.activeElement === t; })()";

// For digging, not for the figures (QV_TYPING_TRACE=1): where a key's time goes inside the page
// (how long each keydown waited before the page handled it, the gaps between display frames),
// what the window repainted, and the longest stall of the program's main loop.
const char* kTrace = R"JS((() => {
  const t = (window.__trace = { down: [], frames: [] });
  document.addEventListener('keydown', (e) => t.down.push(Math.round(performance.now() - e.timeStamp)), true);
  (function loop(now) { t.frames.push(Math.round(now)); if (t.frames.length < 2000) requestAnimationFrame(loop); })(performance.now());
  return true;
})())JS";
const char* kTraceRead = R"JS((() => {
  const t = window.__trace;
  const gaps = t.frames.slice(1).map((f, i) => f - t.frames[i]);
  return { keys: t.down.length, waited: t.down, frames: t.frames.length, longestFrameGap: Math.max(...gaps), frameGaps: gaps };
})())JS";

struct Trace {
    double last_tick = 0, longest = 0, drawn_px = 0;
    int draws = 0;
    std::map<std::string, int> rects;

    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
        auto* t = static_cast<Trace*>(self);
        double x1, y1, x2, y2;
        cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
        t->drawn_px += (x2 - x1) * (y2 - y1);
        ++t->draws;
        char key[64];
        std::snprintf(key, sizeof key, "%.0f,%.0f-%.0f,%.0f", x1, y1, x2, y2);
        ++t->rects[key];
        return FALSE;
    }

    void start(std::function<void()> then) {
        last_tick = monotonic_seconds();
        g_timeout_add(
            2,
            [](gpointer self) -> gboolean {
                auto* t = static_cast<Trace*>(self);
                const double now = monotonic_seconds();
                t->longest = std::max(t->longest, now - t->last_tick);
                t->last_tick = now;
                return G_SOURCE_CONTINUE;
            },
            this);
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
            if (child && WEBKIT_IS_WEB_VIEW(child))
                g_signal_connect(child, "draw", G_CALLBACK(on_draw), this);
        }
        g_list_free(all);
        evaluate_in_page(kTrace, [then](auto) { then(); });
    }

    void report(std::function<void()> then) {
        evaluate_in_page(kTraceRead, [this, then](std::expected<std::string, std::string> r) {
            std::printf("trace page %s\n", r ? r->c_str() : r.error().c_str());
            std::printf("trace drawn %d times, %.1f Mpx:", draws, drawn_px / 1e6);
            for (const auto& [k, n] : rects) std::printf(" %s x%d", k.c_str(), n);
            std::printf("\ntrace main loop's longest stall %.0f ms\n", longest * 1000);
            std::fflush(stdout);
            then();
        });
    }
};

struct Real {
    Measure measure;
    App app;
    Json page = Json::object();
    bool probing = false;
    bool opened = false;
    bool typing = false;
    int ready_ticks = 0;
    double give_up = monotonic_seconds() + 120;

    void probe() {
        if (probing) return;
        probing = true;
        evaluate_in_page(kProbe, [this](std::expected<std::string, std::string> r) {
            probing = false;
            if (r)
                if (auto j = parse_json_strict(*r); j && j->is_object()) page = *j;
        });
    }

    // One tick of the way to an open terminal with the keyboard; false once typing began.
    bool tick() {
        if (typing) return false;
        if (monotonic_seconds() > give_up) fail("the terminal did not open: " + to_compact(page));
        probe();
        if (page.value("tabs", 0) != 3 || !page.value("row", false)) return true;
        if (!opened) {
            opened = true;
            evaluate_in_page(kOpenFirst, [](auto) {});
            return true;
        }
        if (page.value("status", "") != "pty" || !page.value("prompt", false)) return true;
        if (!page.value("keyboard", false)) {
            evaluate_in_page(kFocusTerminal, [](auto) {});
            ready_ticks = 0;
            return true;
        }
        // Ready on several reads in a row: the page has settled after opening the shell.
        if (++ready_ticks < 5) return true;
        typing = true;
        if (const char* shot = getenv("QV_TYPING_SHOT")) snapshot_page(shot, [](bool) {});
        if (const char* prep = getenv("QV_TYPING_PREP")) evaluate_in_page(prep, [](auto) {});
        if (getenv("QV_TYPING_TRACE")) {
            static Trace trace;
            measure.finished = [] { trace.report([] { gtk_main_quit(); }); };
            trace.start([this] { measure.start(); });
            return false;
        }
        measure.start();
        return false;
    }
};

int run_real(const Options& opt) {
    static Real real;
    real.measure.opt = opt;
    real.measure.finished = [] { gtk_main_quit(); };
    auto http = HttpClient::create();
    if (!http) fail("HTTP client: " + http.error());
    real.app.host_layer = build_layer(app_data_dir());
    real.app.data_dir = app_data_dir();
    real.app.http = *http;
    g_timeout_add(
        100, [](gpointer) -> gboolean { return real.tick() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        nullptr);
    auto ran = run_application(
        build_generated_context(embedded_web_assets()),
        [](CommandCall&& call) { return host_commands_dispatch(real.app, std::move(call)); },
        [](RunEvent e) { on_run_event(real.app, e); });
    if (!ran) fail(ran.error());
    std::fflush(stdout);
    std::_Exit(0);
}

// ---- the bare window ----------------------------------------------------------------------

constexpr const char* kBareScheme = "bare";

// The page: the same xterm.js and its fit addon, the socket straight from the page to the
// server's terminal, every key written to it as the emulator gives it.
std::string bare_page(const Options& opt) {
    return std::string(R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<link rel="stylesheet" href="/xterm/xterm/css/xterm.css">
<style>html,body{margin:0;height:100%;background:#111}#t{height:460px;padding:8px}</style>
</head><body><div id="t"></div>
<script src="/xterm/xterm/lib/xterm.js"></script>
<script src="/xterm/addon-fit/lib/addon-fit.js"></script>
<script>
const term = new Terminal({ fontFamily: 'monospace', fontSize: 13, cursorBlink: false });
const fit = new FitAddon.FitAddon();
term.loadAddon(fit);
term.open(document.getElementById('t'));
fit.fit();
const ws = new WebSocket()HTML") +
           Json(opt.socket).dump() + ", ['quarnvale', 'quarnvale-token.' + " +
           Json(opt.token).dump() + R"HTML(]);
ws.onopen = () => ws.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
const encoder = new TextEncoder();
term.onData((data) => {
  let text = '';
  for (const b of encoder.encode(data)) text += String.fromCharCode(b);
  ws.send(JSON.stringify({ type: 'stdin', bytes: btoa(text) }));
});
let told = false;
ws.onmessage = (event) => {
  const frame = JSON.parse(event.data);
  if (frame.type !== 'output') return;
  const raw = atob(frame.bytes);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  term.write(bytes);
  if (!told && raw.includes('sandbox:')) {
    told = true;
    term.focus();
    window.webkit.messageHandlers.bare.postMessage('ready');
  }
};
</script></body></html>)HTML";
}

struct Bare {
    Measure measure;
    std::string page;
    GtkWidget* view = nullptr;
};

void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::string body, type = "text/html";
    if (path == "/" || path.empty()) {
        body = bare->page;
    } else if (path.starts_with("/xterm/") && path.find("..") == std::string::npos) {
        std::ifstream in(bare->measure.opt.xterm + path.substr(6), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        body = ss.str();
        type = path.ends_with(".css") ? "text/css" : "text/javascript";
        if (!in) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s", path.c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
    }
    gchar* copy = static_cast<gchar*>(g_memdup2(body.data(), body.size()));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy, static_cast<gssize>(body.size()), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                     type.c_str());
    g_object_unref(stream);
}

int run_bare(const Options& opt) {
    gtk_init(nullptr, nullptr);
    static Bare bare;
    bare.measure.opt = opt;
    bare.measure.finished = [] { gtk_main_quit(); };
    bare.page = bare_page(opt);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kBareScheme, serve_bare, &bare, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kBareScheme);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    g_signal_connect(content, "script-message-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         gtk_widget_grab_focus(bare.view);
                         // Let the page settle after its prompt, as the real subject does.
                         g_timeout_add(
                             500,
                             [](gpointer) -> gboolean {
                                 bare.measure.start();
                                 return G_SOURCE_REMOVE;
                             },
                             nullptr);
                     }),
                     nullptr);
    bare.view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
    gtk_container_add(GTK_CONTAINER(window), bare.view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(bare.view), "bare://localhost/");
    gtk_widget_show_all(window);
    g_timeout_add_seconds(
        120, [](gpointer) -> gboolean { fail("the bare page never got ready"); }, nullptr);
    gtk_main();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (argc < 2) fail("usage: typing_bench real|bare --input-log FILE [...]");
    opt.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--input-log")
            opt.input_log = value;
        else if (name == "--socket")
            opt.socket = value;
        else if (name == "--token")
            opt.token = value;
        else if (name == "--xterm")
            opt.xterm = value;
        else if (name == "--keys")
            opt.keys = std::stoi(value);
        else if (name == "--gap-ms")
            opt.gap_ms = std::stod(value);
        else
            fail("unknown option " + name);
    }
    if (opt.input_log.empty()) fail("--input-log is required");
    if (opt.mode == "real") return run_real(opt);
    if (opt.mode == "bare") {
        if (opt.socket.empty() || opt.token.empty() || opt.xterm.empty())
            fail("bare needs --socket, --token and --xterm");
        return run_bare(opt);
    }
    fail("the subject is real or bare");
}
