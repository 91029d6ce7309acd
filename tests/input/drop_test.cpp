// Dropping a link or a file on the main window, as a user would: a real drag from another window,
// driven through the X test extension. The dropped address must get no request and the UI must
// stay in the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "../integration/proxy_support.h"
#include "webview/webview.h"
#include "../webkit/window_support.h"

// Last, and its macros that clash with ordinary names taken back.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef None
#undef True
#undef False
#undef Bool
#undef Status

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

TEST(MainWindowDrop, DroppedLinksAndFilesLoadNothing) {
    testing::LoopbackServer dropped([](const testing::Conn& c, const testing::Received&) {
        c.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\nelsewher");
    });
    // A connection of its own, so the fake input does not wait behind the toolkit's.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    AppContext ctx = build_generated_context(embedded_web_assets());
    const std::vector<std::string> uris = {dropped.url() + "/dropped", "file:///etc/hostname"};
    std::vector<int> asked;
    std::vector<std::string> shown;
    DragSource* source = nullptr;
    Script script;

    auto press_move_release = [&](const std::string& uri) {
        script.steps.push_back([&, uri] {
            source->uri = uri;
            source->asked = 0;
            auto [sx, sy] = centre_of(GTK_WINDOW(source->window));
            XTestFakeMotionEvent(display, -1, sx, sy, 0);
            XFlush(display);
        });
        script.steps.push_back([&] {
            XTestFakeButtonEvent(display, 1, 1, 0);
            XFlush(display);
        });
        // Small steps, so the toolkit sees a drag start and the view sees it pass over.
        for (int i = 1; i <= 20; ++i) {
            script.steps.push_back([&, i] {
                auto [sx, sy] = centre_of(GTK_WINDOW(source->window));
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
        script.steps.push_back([&] {
            asked.push_back(source->asked);
            const char* uri = webkit_web_view_get_uri(
                WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window_titled("Quarnvale")))));
            shown.push_back(uri ? uri : "");
        });
    };
    // The page settles first.
    for (int i = 0; i < 15; ++i) script.steps.push_back([] {});
    for (const auto& uri : uris) press_move_release(uri);
    script.steps.push_back([&] {
        // The UI is still there: its own page with its content.
        evaluate_in_page("document.querySelector('#app') !== null && location.origin",
                         [](std::expected<std::string, std::string> r) {
                             EXPECT_EQ(r.value_or(r.error()), "\"quarnvale://localhost\"");
                             gtk_main_quit();
                         });
    });

    g_timeout_add(
        500,
        [](gpointer data) -> gboolean {
            auto* args = static_cast<std::pair<DragSource**, Script*>*>(data);
            *args->first = new DragSource();
            args->second->start(100);
            return G_SOURCE_REMOVE;
        },
        new std::pair<DragSource**, Script*>(&source, &script));
    g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);

    auto ran = run_application(
        std::move(ctx), [](CommandCall&&) { return false; }, nullptr);
    XCloseDisplay(display);
    ASSERT_TRUE(ran) << ran.error();

    ASSERT_EQ(asked.size(), uris.size()) << "the drags did not finish";
    for (size_t i = 0; i < uris.size(); ++i) {
        SCOPED_TRACE(uris[i]);
        EXPECT_GT(asked[i], 0) << "the window never took the drop";
        EXPECT_EQ(shown[i], "quarnvale://localhost/index.html");
    }
    EXPECT_EQ(dropped.connections(), 0) << "the dropped address was asked for";
}

}  // namespace
}  // namespace qv
