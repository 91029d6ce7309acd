// Preview windows in the real window layer: label, size and title, the refusals, and labels freed
// by closed windows.
#include "app/preview.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../integration/proxy_support.h"
#include "app/app.h"
#include "webview/webview.h"
#include "window_support.h"

namespace qv {
namespace {

using testing::window_titled;

// Filled inside the loop's one-shot callback and checked only after run_window returns, so no
// expectation runs while the windows are still open.
struct Results {
    std::string not_running;
    std::vector<std::string> refusals;
    bool first_opened = false, second_opened = false, reopened = false;
    int width = 0, height = 0;
    bool labels_after_open = false, label_freed = false, label_reused = false;
};

TEST(PreviewWindows, OpenRefuseAndReuseLabels) {
    App app;
    Results r;
    WebAssetTable table{fixture::page_assets, fixture::page_assets_count, {}};
    AppContext ctx = build_generated_context(table);
    ctx.main_window.url = "index.html?idle";

    // The C callback cannot capture, so the app and results travel behind one gpointer; this stack
    // object outlives the loop because run_window blocks until gtk_main_quit.
    struct Step {
        App* app;
        Results* r;
    } step{&app, &r};
    // Runs once, 1000 ms into the loop that run_window starts, so windows can be opened from here;
    // G_SOURCE_REMOVE stops it from repeating.
    g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Step*>(data);
            Results& r = *s->r;
            // No connection has been set on the app yet, so this open must be refused with the
            // not-running message.
            auto none = open_preview(*s->app, "http://127.0.0.1:9/", "x");
            r.not_running = none ? "" : none.error();

            // Each URL below differs from this connection by host, by scheme, or by not being http
            // at all; the relative one is only checked to be refused, not for its message.
            s->app->connection = Connection{"http://127.0.0.1:9", "key"};
            for (const char* url : {"http://127.0.0.2:9/", "https://127.0.0.1:9/",
                                    "data:text/html,hi", "file:///etc/passwd", "/relative"}) {
                auto refused = open_preview(*s->app, url, "refused");
                r.refusals.push_back(refused ? std::string("opened") : refused.error());
            }
            // Two opens in a row take the labels preview-1 and preview-2, which labels_after_open
            // checks.
            r.first_opened =
                open_preview(*s->app, "http://127.0.0.1:9/preview/a/", "shell · :8080").has_value();
            r.second_opened =
                open_preview(*s->app, "http://127.0.0.1:9/other", "second").has_value();
            r.labels_after_open =
                window_label_in_use("preview-1") && window_label_in_use("preview-2");
            if (GtkWindow* w = window_titled("shell · :8080")) {
                // The size is read before the window is destroyed, since the widget is gone
                // afterwards.
                gtk_window_get_size(w, &r.width, &r.height);
                gtk_widget_destroy(GTK_WIDGET(w));
            }
            // Destroying the first window must free preview-1, so the next open can take that
            // label again, which label_reused checks.
            r.label_freed = !window_label_in_use("preview-1");
            r.reopened = open_preview(*s->app, "http://127.0.0.1:9/again", "again").has_value();
            r.label_reused = window_label_in_use("preview-1");
            // Quitting here ends run_window, so every field of Results is set before the
            // expectations below read it.
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &step);
    auto ran = testing::run_window(
        std::move(ctx), [](CommandCall&&) { return false; }, nullptr);
    ASSERT_TRUE(ran) << ran.error();

    EXPECT_EQ(r.not_running, "quarnvale is not running yet");
    ASSERT_EQ(r.refusals.size(), 5u);
    EXPECT_EQ(r.refusals[0], "http://127.0.0.2:9/ is not this machine's quarnvale");
    EXPECT_EQ(r.refusals[1], "https://127.0.0.1:9/ is not this machine's quarnvale");
    EXPECT_EQ(r.refusals[2], "data:text/html,hi is not this machine's quarnvale");
    EXPECT_EQ(r.refusals[3], "file:///etc/passwd is not this machine's quarnvale");
    EXPECT_NE(r.refusals[4], "opened");
    EXPECT_TRUE(r.first_opened);
    EXPECT_TRUE(r.second_opened);
    EXPECT_TRUE(r.labels_after_open);
    EXPECT_EQ(r.width, 1100);
    EXPECT_EQ(r.height, 760);
    EXPECT_TRUE(r.label_freed);
    EXPECT_TRUE(r.reopened);
    EXPECT_TRUE(r.label_reused);
}

// A sandbox's page in a preview window sends itself to our own scheme, to show our UI (and a
// made-up error screen) as if it were ours: the navigation is refused and the page stays.
TEST(PreviewWindows, APreviewCannotNavigateToOurScheme) {
    // The served page waits 200 ms, points location at our scheme, then retitles itself "tried",
    // so the title shows that the attempt ran even when the navigation is refused.
    testing::LoopbackServer sandbox([](const testing::Conn& c, const testing::Received&) {
        const std::string page =
            "<!doctype html><title>sandbox</title><script>setTimeout(() => { location.href = "
            "'quarnvale://localhost/index.html'; document.title = 'tried'; }, 200);</script>";
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    });
    App app;
    // The connection names the loopback server, so its /preview/ address counts as this machine's
    // quarnvale and the preview opens.
    app.connection = Connection{sandbox.url(), "key"};
    WebAssetTable table{fixture::page_assets, fixture::page_assets_count, {}};
    AppContext ctx = build_generated_context(table);
    ctx.main_window.url = "index.html?idle";

    struct Step {
        App* app;
        std::string page;
        bool opened = false;
        // ticks counts every 200 ms poll; since_tried starts counting once the title reads
        // "tried".
        int ticks = 0, since_tried = -1;
        std::string shown;
    } step{&app, sandbox.url() + "/preview/1/3000/"};
    g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Step*>(data);
            s->opened = open_preview(*s->app, s->page, "sandbox page").has_value();
            return G_SOURCE_REMOVE;
        },
        &step);
    // Looks at the preview a while after the page has tried (or after 30 s in any case).
    g_timeout_add(
        200,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Step*>(data);
            GtkWindow* w = window_titled("sandbox page");
            auto* view = w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
            const char* title = view ? webkit_web_view_get_title(view) : nullptr;
            // The poll stops after 150 ticks (150 × 200 ms = 30 s) or when since_tried reaches 10,
            // about 2 s after the title changed, giving a refused or accepted navigation time to
            // settle.
            if (s->since_tried < 0 && title && std::string_view(title) == "tried")
                s->since_tried = 0;
            if (s->since_tried >= 0) ++s->since_tried;
            if (++s->ticks < 150 && s->since_tried < 10) return G_SOURCE_CONTINUE;
            // A refused navigation leaves the view on the page's own address, which the final
            // check compares with step.page.
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            s->shown = uri ? uri : "";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &step);
    auto ran = testing::run_window(
        std::move(ctx), [](CommandCall&&) { return false; }, nullptr);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(step.opened);
    EXPECT_EQ(step.shown, step.page);
}

}  // namespace
}  // namespace qv
