// The application: its start and run events, the main window and preview windows, and looking at
// the running page.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <future>
#include <set>

#include "base/runtime.h"
#include "webview/internal.h"
#include "webview/windows.h"

namespace qv {

namespace embedded {
extern const std::string_view bridge_js;
extern const std::string_view opener_js;
}  // namespace embedded

namespace webview {

// The shared runtime, null until run_application creates it; open_window_on_main, evaluate_in_page
// and snapshot_page test it before use.
Runtime* rt = nullptr;

}  // namespace webview

using namespace webview;

namespace {

// Holds the same labels as rt->windows, under a mutex, so that window_label_in_use can answer from
// any thread while rt->windows is only changed by code on the main loop.
std::mutex labels_mutex;
std::set<std::string> labels;  // open window labels, readable from any thread

// True on the thread that owns the default main context, which is the one running gtk_main, so GTK
// calls made there need no hop through post_to_main.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Adds the label to both maps and takes it out of both when the window is destroyed. This lets
// open_window_on_main reject a duplicate label only while a window with that label is open.
void register_label(const std::string& label, GtkWidget* window) {
    rt->windows[label] = window;
    {
        std::lock_guard lk(labels_mutex);
        labels.insert(label);
    }
    // The closure keeps its own heap copy of the label, because the caller's string may be gone by
    // the time the window is destroyed; the destroy-notify below frees that copy along with the
    // closure.
    auto* owned = new std::string(label);
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* l = static_cast<std::string*>(data);
            rt->windows.erase(*l);
            std::lock_guard lk(labels_mutex);
            labels.erase(*l);
        }),
        owned, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
        GConnectFlags(0));
}

// Every view shares rt->web_context, so the asset scheme, the preferred languages and the download
// handler set up in run_application apply to each one; only the content manager differs.
WebKitWebView* new_view(WebKitUserContentManager* content) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", rt->web_context,
                                        "user-content-manager", content, nullptr));
}

void create_main_window() {
    const WindowConfig& cfg = rt->ctx.main_window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    // Size hints are set only when a minimum is given. For example, min 0×0 leaves the window
    // free, while min 400×0 sets both fields and so pins the height minimum at 0.
    if (cfg.min_width > 0 || cfg.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = cfg.min_width;
        hints.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // The icon is used only when it has exactly 32·32·4 = 4096 bytes, meaning 32×32 RGBA with
    // 8-bit channels and a row stride of 128. The pixbuf wraps ctx.icon_rgba without copying it,
    // and that buffer stays alive because rt is never freed.
    if (rt->ctx.icon_rgba.size() == 32 * 32 * 4) {
        GRef<GdkPixbuf> icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            reinterpret_cast<const guchar*>(rt->ctx.icon_rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
            32, 32, 32 * 4, nullptr, nullptr));
        gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    }

    GRef<WebKitUserContentManager> content =
        GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Both scripts run in the top frame before any page script. Each is copied into a std::string
    // because a string_view need not end in a NUL.
    for (auto script : {embedded::bridge_js, embedded::opener_js}) {
        std::string source(script);
        WebKitUserScript* us =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), us);
        webkit_user_script_unref(us);
    }
    // The main view alone gets three handlers: plain bridge messages, and two with-reply channels,
    // one for the page secret and one for the pieces of a large call.
    g_signal_connect(content.get(), "script-message-received::qvipc", G_CALLBACK(on_script_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content.get(), kHandlerName);
    g_signal_connect(content.get(), "script-message-with-reply-received::qvsecret",
                     G_CALLBACK(on_secret_request), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), kSecretHandlerName, nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::qvipcpiece",
                     G_CALLBACK(on_script_piece), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), kPieceHandlerName, nullptr);

    WebKitWebView* view = new_view(content.get());
    // A page restored from the back-forward cache runs no user script again, so its bridge would
    // hold an earlier load's secret: every load of the main view starts afresh.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
    // Channels are 0–255. For example, {255,255,255,255} gives RGBA 1.0 for each channel and the
    // CSS "#FFFFFF". Alpha reaches only the web view, because the CSS colour carries RGB alone.
    if (cfg.has_background) {
        GdkRGBA rgba{cfg.background[0] / 255.0, cfg.background[1] / 255.0,
                     cfg.background[2] / 255.0, cfg.background[3] / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
        char css[96];
        std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }",
                      cfg.background[0], cfg.background[1], cfg.background[2]);
        GRef<GtkCssProvider> provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // On commit, page_gone bumps the generation and drops the outbox before the new page's bridge
    // can talk. The finished load is handed to keep_own_page.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) page_gone();
                         if (event == WEBKIT_LOAD_FINISHED) keep_own_page(view);
                     }),
                     nullptr);
    attach_state(view, cfg.label, true);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_main_view_policy), nullptr);
    // No pop-up windows from the page; its external links go through the URL opener.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Clearing main_view and main_window before quitting makes evaluate_in_page and snapshot_page
    // answer "no page" from then on.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         rt->main_view = nullptr;
                         rt->main_window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    rt->main_window = window;
    rt->main_view = view;
    // The label is registered only after rt->main_window and rt->main_view are set, so every field
    // describes the same window.
    register_label(cfg.label, window);

    // For example, cfg.url "index.html" loads kPageOrigin + "/index.html".
    const std::string url = std::string(kPageOrigin) + "/" + cfg.url;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

// Runs on the main loop. If the main window still exists, it is destroyed so its handler quits the
// loop; if it is already gone, the loop is told to quit directly.
gboolean on_end_signal(gpointer) {
    if (rt->main_window) {
        gtk_widget_destroy(rt->main_window);  // its destroy handler quits
    } else {
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;  // a second signal while we exit changes nothing
}

// A preview window gets no bridge scripts and no message handlers. It is not stored in
// rt->main_view, so evaluate_in_page and snapshot_page never see it. Its navigation goes through
// on_preview_policy.
std::expected<void, std::string> open_window_on_main(const WindowSpec& request) {
    if (!rt) return std::unexpected(std::string("the application is not running"));
    if (rt->windows.contains(request.label)) {
        return std::unexpected("a webview with label `" + request.label + "` already exists");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
    // The default size is set only when both sides are positive; otherwise GTK's default is kept.
    if (request.width > 0 && request.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(window), request.width, request.height);
    }
    // A content manager without the bridge's handler: the page cannot reach any command.
    GRef<WebKitUserContentManager> content =
        GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitWebView* view = new_view(content.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_preview_policy), nullptr);
    attach_state(view, request.label, false);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Registering the label makes a second open with the same label fail until this window is
    // destroyed.
    register_label(request.label, window);
    webkit_web_view_load_uri(view, request.url.c_str());
    gtk_widget_show_all(window);
    return {};
}

}  // namespace

// From any thread. Off the main thread, the work is posted to the main loop and the caller blocks
// on the future until the loop has run it, so the loop must be running.
std::expected<void, std::string> open_window(const WindowSpec& request) {
    if (on_main_thread()) return open_window_on_main(request);
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    // The request is copied into the task, so it does not depend on the caller's reference.
    post_to_main([request, done] { done->set_value(open_window_on_main(request)); });
    return result.get();
}

// Runs the script in the main view only. On success, `done` gets the result as JSON text;
// otherwise it gets the error message.
void evaluate_in_page(const std::string& script,
                      std::function<void(std::expected<std::string, std::string>)> done) {
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    // With no runtime or main view, `done` is called at once on the caller's thread.
    if (!rt || !rt->main_view) {
        done(std::unexpected(std::string("no page")));
        return;
    }
    webkit_web_view_evaluate_javascript(
        rt->main_view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            // The boxed callback is reclaimed here, so it is freed exactly once, whichever branch
            // returns.
            std::unique_ptr<Done> cb(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                std::string text = error ? error->message : "evaluation failed";
                g_clear_error(&error);
                (*cb)(std::unexpected(text));
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            // When no JSON text comes back, the answer is the text "null".
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*cb)(text);
        },
        new Done(std::move(done)));
}

// Captures the visible part of the main view and writes it as a PNG. `done` gets false if there is
// no page, the snapshot fails or the write fails.
void snapshot_page(const std::string& png_path, std::function<void(bool)> done) {
    using Done = std::pair<std::string, std::function<void(bool)>>;
    if (!rt || !rt->main_view) {
        done(false);
        return;
    }
    webkit_web_view_get_snapshot(
        rt->main_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> cb(static_cast<Done*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            bool ok = surface && cairo_surface_write_to_png(surface, cb->first.c_str()) ==
                                     CAIRO_STATUS_SUCCESS;
            if (surface) cairo_surface_destroy(surface);
            cb->second(ok);
        },
        new Done(png_path, std::move(done)));
}

// From any thread; reads the mirror set rather than rt->windows.
bool window_label_in_use(const std::string& label) {
    std::lock_guard lk(labels_mutex);
    return labels.contains(label);
}

// Returns an error only when GTK cannot start. Otherwise it blocks in the main loop until that
// loop quits, then reports Exit.
std::expected<void, std::string> run_application(AppContext ctx, CommandHandler handler,
                                                 std::function<void(RunEvent)> on_event) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(
            std::string("failed to initialize GTK (no display could be opened)"));
    }
    rt = new Runtime{};  // lives until the process ends
    rt->ctx = std::move(ctx);
    rt->handler = std::move(handler);
    rt->on_event = std::move(on_event);
    rt->web_context = new_web_context();  // lives until the process ends
    // The pointer array borrows from `languages`, which outlives the call, and it ends in a null
    // as the API requires.
    const auto languages = preferred_languages();
    std::vector<const char*> language_ptrs;
    for (auto& l : languages) language_ptrs.push_back(l.c_str());
    language_ptrs.push_back(nullptr);
    webkit_web_context_set_preferred_languages(rt->web_context, language_ptrs.data());
    // The asset scheme is registered and marked secure and CORS-enabled before any view exists, so
    // the main page's first load already goes through on_scheme_request.
    webkit_web_context_register_uri_scheme(rt->web_context, kAssetScheme, on_scheme_request,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(rt->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    g_signal_connect(rt->web_context, "download-started", G_CALLBACK(on_download_started), nullptr);

    // The window exists and has begun loading before the signal handlers are added and Ready is
    // sent, so on_end_signal always finds it set unless it has been closed.
    create_main_window();
    // A request to end the program takes the same way out as closing the main window, so the
    // exit event runs and the server we started is stopped. The handlers run on the main loop.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, nullptr);
    // Ready fires before the loop runs, and Exit fires after gtk_main returns, which happens once
    // the main window is destroyed or a signal has ended the loop.
    if (rt->on_event) rt->on_event(RunEvent::Ready);
    gtk_main();
    if (rt->on_event) rt->on_event(RunEvent::Exit);
    return {};
}

}  // namespace qv
