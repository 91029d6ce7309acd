// Dropping a link or a file on the main window, as a user would: a real drag from another window,
// driven through the X test extension. The dropped address must get no request and the UI must
// stay in the window. One of the page's own files (its main script) is dropped too, from a plain
// window and from a sandbox's page in a preview window: it is no page to show either.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <functional>

#include "../integration/proxy_support.h"
#include "../webkit/window_support.h"
#include "webview/webview.h"
#include "webview/windows.h"

// Last: it takes back macros of Xlib that clash with ordinary names.
#include "x_test_input.h"

namespace qv {
namespace {

using testing::window_titled;

// The centre of a window on the screen.
std::pair<int, int> centre_of(GtkWindow* window) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(window), &a);
    return {x + a.width / 2, y + a.height / 2};
}

// A window that offers one text/uri-list when dragged from, and counts how often the drop
// target asked for it (which shows that the drop really happened).
struct DragSource {
    GtkWidget* window = nullptr;
    std::string uri;
    int asked = 0;

    DragSource() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "drag source");
        gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
        gtk_window_move(GTK_WINDOW(window), 1600, 100);
        GtkWidget* box = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
        gtk_container_add(GTK_CONTAINER(window), box);
        static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1,
                            GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
        g_signal_connect(box, "drag-data-get", G_CALLBACK(give_data), this);
        gtk_widget_show_all(window);
    }

    static void give_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                          gpointer self) {
        auto* s = static_cast<DragSource*>(self);
        ++s->asked;
        gchar* uris[] = {const_cast<gchar*>(s->uri.c_str()), nullptr};
        gtk_selection_data_set_uris(data, uris);
    }
};

// Runs `steps` one after another, one per tick of the main loop's clock.
struct Script {
    std::vector<std::function<void()>> steps;
    size_t next = 0;
    void start(guint interval_ms) {
        g_timeout_add(
            interval_ms,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<Script*>(data);
                if (s->next >= s->steps.size()) return G_SOURCE_REMOVE;
                s->steps[s->next++]();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
};

// The address of the UI's main script, one of the page's own files.
std::string own_script_address() {
    const WebAssetTable table = embedded_web_assets();
    for (size_t i = 0; i < table.count; ++i) {
        const std::string_view path = table.assets[i].path;
        if (path.starts_with("/assets/index-") && path.ends_with(".js"))
            return std::string(kPageOrigin) + std::string(path);
    }
    return "";
}

// Every address the main view was asked to navigate to, seen before its own handler decides.
std::vector<std::string> main_view_targets;

gboolean watch_navigation(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    GtkWindow* main = window_titled("Quarnvale");
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !main ||
        GTK_WIDGET(view) != gtk_bin_get_child(GTK_BIN(main)))
        return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    main_view_targets.push_back(uri ? uri : "");
    return TRUE;
}

TEST(MainWindowDrop, DroppedLinksAndFilesLoadNothing) {
    const std::string own_script = own_script_address();
    ASSERT_NE(own_script, "");
    testing::LoopbackServer dropped(
        [&own_script](const testing::Conn& c, const testing::Received& r) {
            // A sandbox's page whose one big link points at the UI's own script.
            const std::string page =
                "<!doctype html><title>sandbox</title><body style='margin:0'><a href='" +
                own_script + "' style='display:block;height:100vh;font-size:120px'>drag</a></body>";
            const std::string body = r.target == "/sandbox" ? page : "elsewher";
            c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        });
    // A connection of its own, so the fake input does not wait behind the toolkit's.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", G_TYPE_FROM_CLASS(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW))),
        0, watch_navigation, nullptr, nullptr);

    AppContext ctx = build_generated_context(embedded_web_assets());
    const std::vector<std::string> uris = {dropped.url() + "/dropped", "file:///etc/hostname",
                                           own_script};
    std::vector<int> asked;
    std::vector<std::string> shown;
    DragSource* source = nullptr;
    Script script;
    std::string from_preview;
    bool bridge_answers = false;

    auto look_at_main_view = [&](std::string& into) {
        const char* uri = webkit_web_view_get_uri(
            WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_titled("Quarnvale")))));
        into = uri ? uri : "";
    };
    auto drag_to_main = [&](std::function<GtkWindow*()> from) {
        script.steps.push_back([&, from] {
            auto [sx, sy] = centre_of(from());
            XTestFakeMotionEvent(display, -1, sx, sy, 0);
            XFlush(display);
        });
        script.steps.push_back([&] {
            XTestFakeButtonEvent(display, 1, 1, 0);
            XFlush(display);
        });
        // Small steps, so the toolkit sees a drag start and the view sees it pass over.
        for (int i = 1; i <= 20; ++i) {
            script.steps.push_back([&, from, i] {
                auto [sx, sy] = centre_of(from());
                auto [tx, ty] = centre_of(window_titled("Quarnvale"));
                XTestFakeMotionEvent(display, -1, sx + (tx - sx) * i / 20, sy + (ty - sy) * i / 20,
                                     0);
                XFlush(display);
            });
        }
        script.steps.push_back([&] {
            XTestFakeButtonEvent(display, 1, 0, 0);
            XFlush(display);
        });
        // Time for a load to start, were it going to.
        for (int i = 0; i < 20; ++i) script.steps.push_back([] {});
    };
    auto source_window = [&] { return GTK_WINDOW(source->window); };
    // The page settles first.
    for (int i = 0; i < 15; ++i) script.steps.push_back([] {});
    for (const auto& uri : uris) {
        script.steps.push_back([&, uri] {
            source->uri = uri;
            source->asked = 0;
        });
        drag_to_main(source_window);
        script.steps.push_back([&] {
            asked.push_back(source->asked);
            look_at_main_view(shown.emplace_back());
        });
    }
    // The same file's link, dragged out of a sandbox's page in a preview window.
    script.steps.push_back([&] {
        gtk_widget_hide(source->window);
        auto opened = open_window({"preview-1", dropped.url() + "/sandbox", "sandbox", 400, 300});
        EXPECT_TRUE(opened) << opened.error();
    });
    for (int i = 0; i < 15; ++i) script.steps.push_back([] {});
    script.steps.push_back([&] {
        main_view_targets.clear();
        gtk_window_move(window_titled("sandbox"), 1500, 100);
    });
    for (int i = 0; i < 5; ++i) script.steps.push_back([] {});
    drag_to_main([] { return window_titled("sandbox"); });
    script.steps.push_back([&] { look_at_main_view(from_preview); });
    script.steps.push_back([&] {
        // The UI is still there, its own page with its content, and its bridge still answers.
        evaluate_in_page("document.querySelector('#app') !== null && location.origin",
                         [](std::expected<std::string, std::string> r) {
                             EXPECT_EQ(r.value_or(r.error()), "\"quarnvale://localhost\"");
                         });
        evaluate_in_page("window.__QV_IPC__.invoke('host_info', {after: 'drops'}), true",
                         [](auto) {});
    });

    using StartArgs = std::pair<DragSource**, Script*>;
    // The timer owns its arguments and frees them when it goes.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 500,
        [](gpointer data) -> gboolean {
            auto* args = static_cast<StartArgs*>(data);
            *args->first = new DragSource();
            args->second->start(100);
            return G_SOURCE_REMOVE;
        },
        new StartArgs(&source, &script),
        [](gpointer data) { delete static_cast<StartArgs*>(data); });
    g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);

    auto ran = testing::run_window(
        std::move(ctx),
        [&bridge_answers](CommandCall&& call) {
            if (call.name() != "host_info" || !call.args().contains("after")) return false;
            bridge_answers = true;
            call.resolve(Json());
            gtk_main_quit();
            return true;
        },
        nullptr);
    XCloseDisplay(display);
    ASSERT_TRUE(ran) << ran.error();

    ASSERT_EQ(asked.size(), uris.size()) << "the drags did not finish";
    for (size_t i = 0; i < uris.size(); ++i) {
        SCOPED_TRACE(uris[i]);
        EXPECT_GT(asked[i], 0) << "the window never took the drop";
        EXPECT_EQ(shown[i], "quarnvale://localhost/index.html");
    }
    // The preview's link reached the main view as an address to show, and was not shown.
    EXPECT_NE(std::find(main_view_targets.begin(), main_view_targets.end(), own_script),
              main_view_targets.end())
        << "the drag from the preview never reached the main window";
    EXPECT_EQ(from_preview, "quarnvale://localhost/index.html");
    EXPECT_TRUE(bridge_answers) << "the page's bridge no longer reaches the program";
    // Only the preview's own page was asked for.
    for (const auto& r : dropped.received()) EXPECT_EQ(r.target, "/sandbox");
}

}  // namespace
}  // namespace qv
