// The floor for the start-up and memory benchmark: the least a GTK 3 + WebKitGTK 4.1 window can
// do to show a page from a custom scheme and hear from it. One 1360x880 window, one web view, a
// tiny page served from memory through a scheme registered secure; the page posts one script
// message as soon as its script runs. On that message the program prints
//   first-message <CLOCK_MONOTONIC seconds>
// on stdout, so the benchmark can measure from its own exec time on the same clock.
// It then stays open until it is killed.
//
// For finding where the real program's extra cost lies, `bench_floor --page-dir DIR` serves the
// files of DIR (the built web UI) instead, with a stand-in bridge whose first call posts the
// message and whose every call rejects, so the real UI lands on its failure screen.
//
// `bench_floor --raf` shows the same tiny page with an empty requestAnimationFrame loop running:
// the least a page that animates costs this WebKit, for the idle CPU benchmark.
// `bench_floor --tick` runs the same loop but changes one pixel of a 10x10 canvas (shown at
// 30x30) whenever 1/12 s has gathered, as the beach scene's loop does: the least a page that
// visibly moves twelve times a second costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kHandler = "floor";

constexpr const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body><p>floor</p>"
    "<script>window.webkit.messageHandlers.floor.postMessage('ready');</script>"
    "</body></html>";

constexpr const char kRafPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body><p>floor</p>"
    "<script>window.webkit.messageHandlers.floor.postMessage('ready');"
    "(function loop() { requestAnimationFrame(loop); })();</script>"
    "</body></html>";

constexpr const char kStandInBridge[] =
    "(() => {"
    "  let told = false, next = 1;"
    "  class Channel { constructor() { this.id = next++; this.onmessage = () => {}; }"
    "    toJSON() { return '__CHANNEL__:' + this.id; } }"
    "  window.__QV_IPC__ = { Channel, invoke(cmd) {"
    "    if (!told) { told = true; window.webkit.messageHandlers.floor.postMessage(cmd); }"
    "    return Promise.reject('no bridge in the floor'); } };"
    "})();";

constexpr const char kTickPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body><p>floor</p><canvas width=\"10\" height=\"10\" "
    "style=\"width:30px;height:30px;image-rendering:pixelated\"></canvas>"
    "<script>window.webkit.messageHandlers.floor.postMessage('ready');"
    "(function () {"
    "  const ctx = document.querySelector('canvas').getContext('2d', { alpha: false });"
    "  const img = ctx.createImageData(10, 10), px = new Uint32Array(img.data.buffer);"
    "  let last = null, acc = 0, n = 0;"
    "  (function loop(now) {"
    "    requestAnimationFrame(loop);"
    "    if (last !== null) acc += Math.min(0.1, (now - last) / 1000);"
    "    last = now;"
    "    if (acc < 1 / 12) return;"
    "    acc = 0;"
    "    px[n++ % 100] ^= 0xffffff;"
    "    ctx.putImageData(img, 0, 0);"
    "  })(performance.now());"
    "})();</script>"
    "</body></html>";

const char* page_dir = nullptr;
std::string_view page = kPage;

const char* content_type_for(const std::string& path) {
    static constexpr std::pair<const char*, const char*> types[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".json", "application/json"}, {".png", "image/png"}};
    for (auto [ext, type] : types) {
        if (path.ends_with(ext)) return type;
    }
    return "application/octet-stream";
}

void serve_from_dir(WebKitURISchemeRequest* request) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.find("..") != std::string::npos) path = "/index.html";
    gchar* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents((std::string(page_dir) + path).c_str(), &data, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, size, g_free);
    webkit_uri_scheme_request_finish(request, stream, size, content_type_for(path));
    g_object_unref(stream);
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    if (page_dir) {
        serve_from_dir(request);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), page.size(), nullptr);
    webkit_uri_scheme_request_finish(request, stream, page.size(), "text/html");
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    static bool seen = false;
    if (seen) return;
    seen = true;
    std::printf("first-message %.6f\n", monotonic_seconds());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc == 3 && std::strcmp(argv[1], "--page-dir") == 0) page_dir = argv[2];
    if (argc == 2 && std::strcmp(argv[1], "--raf") == 0) page = kRafPage;
    if (argc == 2 && std::strcmp(argv[1], "--tick") == 0) page = kTickPage;

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // The built UI loads its module script with `crossorigin`.
    if (page_dir) {
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        // The UI formats dates and numbers; under the "C" locale it would have no language.
        const char* languages[] = {"en-US", nullptr};
        webkit_web_context_set_preferred_languages(context, languages);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kHandler);
    if (page_dir) {
        WebKitUserScript* script = webkit_user_script_new(
            kStandInBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);

    char uri[64];
    std::snprintf(uri, sizeof uri, "%s://localhost/index.html", kScheme);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
