// The floor for the start-up and memory benchmark: the least a GTK 3 + WebKitGTK 4.1 window can
// do to show a page from a custom scheme and hear from it. One 1360x880 window, one web view, a
// tiny page served from memory through a scheme registered secure; the page posts one script
// message as soon as its script runs. On that message the program prints
//   first-message <CLOCK_MONOTONIC seconds>
// on stdout, so the benchmark can measure from its own exec time on the same clock.
// It then stays open until it is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kScheme = "floor";
constexpr const char* kHandler = "floor";

constexpr const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body><p>floor</p>"
    "<script>window.webkit.messageHandlers.floor.postMessage('ready');</script>"
    "</body></html>";

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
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

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kHandler);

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
