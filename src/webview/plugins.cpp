// Plugin commands of the page: the permission check, the URL opener, and the window, app and
// web-view queries.
#include "base/runtime.h"
#include "webview/internal.h"

namespace qv::webview {

namespace {

// Guards url_opener: handle_plugin copies it under this lock and runs the copy after releasing it,
// so set_url_opener can replace it while an earlier open is still running.
std::mutex opener_mutex;
UrlOpener url_opener;

// Asks GIO to open the url with the desktop's default handler; on failure the GError's message is
// returned, or a fixed text when GIO gave none, and the error is freed either way.
std::expected<void, std::string> launch_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "cannot open the url";
    g_clear_error(&error);
    return std::unexpected(text);
}

// The label comes from a string "label" argument and otherwise defaults to "main", so {"label": 5}
// or no arguments at all query the main window; an unknown label yields nullptr.
GtkWidget* window_for(const Json& args) {
    std::string label = "main";
    if (args.is_object() && args.contains("label") && args["label"].is_string()) {
        label = args["label"];
    }
    auto it = rt->windows.find(label);
    return it == rt->windows.end() ? nullptr : it->second;
}

using PluginQuery = Json (*)(GtkWidget* window);

// Sizes are reported in device pixels: a logical 800×600 window at scale 2 answers 1600×1200.
Json size_json(int w, int h, int scale) {
    return Json{{"width", w * scale}, {"height", h * scale}};
}

// Before the window is realized there is no GdkWindow, so the state is zero and the minimized,
// fullscreen and always-on-top answers read false. The inner size is the allocation of the
// window's child (the view) when it has one, and the window's own allocation otherwise.
Json window_query(std::string_view name, GtkWidget* win) {
    GtkWindow* w = GTK_WINDOW(win);
    GdkWindow* gdk = gtk_widget_get_window(win);
    const int scale = gtk_widget_get_scale_factor(win);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (name == "inner_size") {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
        GtkAllocation a;
        gtk_widget_get_allocation(child ? child : win, &a);
        return size_json(a.width, a.height, scale);
    }
    if (name == "outer_size") {
        int wd = 0, ht = 0;
        gtk_window_get_size(w, &wd, &ht);
        return size_json(wd, ht, scale);
    }
    if (name == "inner_position" || name == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return Json{{"x", x * scale}, {"y", y * scale}};
    }
    if (name == "scale_factor") return scale;
    if (name == "title") return gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    if (name == "is_maximized") return gtk_window_is_maximized(w) != 0;
    if (name == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (name == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (name == "is_focused") return gtk_window_is_active(w) != 0;
    if (name == "is_decorated") return gtk_window_get_decorated(w) != 0;
    if (name == "is_resizable") return gtk_window_get_resizable(w) != 0;
    if (name == "is_visible") return gtk_widget_get_visible(win) != 0;
    if (name == "is_always_on_top") return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    // These four are answered true for every window, whatever its settings.
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable" ||
        name == "is_enabled")
        return true;
    return Json();  // not reached for granted names handled below
}

// handle_plugin checks a name against this set before calling window_query, so only these names
// reach it.
const std::set<std::string_view> kWindowQueries = {
    "inner_size",     "outer_size",   "inner_position", "outer_position",   "scale_factor",
    "title",          "is_maximized", "is_minimized",   "is_fullscreen",    "is_focused",
    "is_decorated",   "is_resizable", "is_visible",     "is_always_on_top", "is_maximizable",
    "is_minimizable", "is_closable",  "is_enabled"};

}  // namespace

void handle_plugin(CommandCall& call) {
    const std::string& cmd = call.name();
    // The permission check comes before anything else, against the main window's grant, so a
    // refused command is rejected before its name or arguments are read.
    if (auto refusal = check_permission(rt->ctx.grant, cmd, "main", true)) {
        call.reject(*refusal);
        return;
    }
    // Names look like "plugin:window|title": the bar sits at 13, so the plugin is the 6 characters
    // from 7, "window", and the name is "title".
    const auto bar = cmd.find('|');
    const std::string_view plugin = std::string_view(cmd).substr(7, bar - 7);  // after "plugin:"
    const std::string_view name = std::string_view(cmd).substr(bar + 1);

    if (plugin == "opener" && name == "open_url") {
        auto url = call.string_arg("url");
        if (!url) return;
        if (!opener_allows(rt->ctx.grant, *url)) {
            call.reject("Not allowed to open url " + *url);
            return;
        }
        // The opener is copied under the lock and called outside it, so a slow opener never holds
        // the lock.
        UrlOpener opener;
        {
            std::lock_guard lk(opener_mutex);
            opener = url_opener;
        }
        // With no opener installed, GIO's default handler opens the url right here on the main
        // thread.
        if (!opener) {
            auto opened = launch_default_handler(*url);
            if (opened)
                call.resolve(Json());
            else
                call.reject(opened.error());
            return;
        }
        // The opener may wait for a helper program: never on the main thread.
        auto owned = std::make_shared<CommandCall>(call);
        spawn([owned, opener, url = *url](std::stop_token) {
            auto opened = opener(url);
            if (opened)
                owned->resolve(Json());
            else
                owned->reject(opened.error());
        });
        return;
    }
    // The labels come out in the map's sorted key order.
    if (plugin == "window" && (kWindowQueries.contains(name) || name == "get_all_windows")) {
        if (name == "get_all_windows") {
            Json all = Json::array();
            for (auto& [label, _] : rt->windows) all.push_back(label);
            call.resolve(all);
            return;
        }
        GtkWidget* win = window_for(call.args());
        if (!win) {
            call.reject("window not found");
            return;
        }
        call.resolve(window_query(name, win));
        return;
    }
    if (plugin == "app") {
        // framework_version reports the same value as version; a name missing from this table
        // falls through to the final rejection.
        const Json answers = {
            {"name", rt->ctx.product_name}, {"identifier", rt->ctx.identifier},
            {"version", rt->ctx.version},   {"framework_version", rt->ctx.version},
            {"bundle_type", nullptr},       {"supports_multiple_windows", true}};
        if (answers.contains(name)) {
            call.resolve(answers[std::string(name)]);
            return;
        }
    }
    // Answers with the same window labels as get_all_windows.
    if (plugin == "webview" && name == "get_all_webviews") {
        Json all = Json::array();
        for (auto& [label, _] : rt->windows) all.push_back(label);
        call.resolve(all);
        return;
    }
    call.reject("plugin command " + cmd + " is not supported by this application");
}

}  // namespace qv::webview

namespace qv {

// Replaces the opener under the lock; an empty opener sends open_url back to GIO's default
// handler.
void set_url_opener(UrlOpener opener) {
    std::lock_guard lk(webview::opener_mutex);
    webview::url_opener = std::move(opener);
}

}  // namespace qv
