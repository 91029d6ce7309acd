// Typing into an open terminal of the real window, with real key presses through the X test
// extension, repaints the terminal's screen and nothing else. The page has no layers of its own
// here (software rendering), so the engine repaints one rectangle around everything that changed
// in a frame: when an echoed key laid out the page's columns again, or the beach above them moved
// in the same frame, every key repainted most of the window, and keys typed quickly queued up
// behind the painting for seconds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "../webkit/window_support.h"
#include "app/commands.h"
#include "app/run.h"
#include "webview/webview.h"

// Last: it takes back macros of Xlib that clash with ordinary names.
#include "x_test_input.h"

namespace qv {
namespace {

// What the test reads of the page: the open terminal, its screen's box in the window, what has
// the keyboard and the shell's lines.
const char* kProbe = R"JS((() => {
  const screen = document.querySelector('.terminal .screen');
  const box = screen?.getBoundingClientRect();
  const at = document.activeElement;
  return {
    tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
    rows: [...document.querySelectorAll('.sandbox-names li')].map((li) => li.textContent),
    status: document.querySelector('.term-status')?.textContent ?? '',
    screen: box ? [box.left, box.top, box.right, box.bottom] : [],
    keyboard: !!at && at.classList.contains('xterm-helper-textarea'),
    shell: [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('\n'),
  };
})())JS";

const char* kFocusTerminal =
    "(() => { const t = document.querySelector('.xterm-helper-textarea'); t?.focus(); "
    "return document.activeElement === t; })()";

struct Rect {
    double x1, y1, x2, y2;
};

struct Scenario {
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();
    bool probing = false;
    Display* display = nullptr;
    // What the web view repainted while recording, in window coordinates.
    bool recording = false;
    std::vector<Rect> drawn;

    // Types `text` (lower-case letters) on the real keyboard, each key 5 ms after the one
    // before: the X server keeps the pace.
    void type(const std::string& text) {
        for (char c : text) {
            const KeyCode code = XKeysymToKeycode(display, KeySym(c));
            XTestFakeKeyEvent(display, code, 1, 5);
            XTestFakeKeyEvent(display, code, 0, 0);
        }
        XFlush(display);
    }

    bool shows(const std::string& text) const {
        return page.value("shell", "").find(text) != std::string::npos;
    }

    static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
        auto* s = static_cast<Scenario*>(self);
        if (!s->recording) return FALSE;
        Rect r{};
        cairo_clip_extents(cr, &r.x1, &r.y1, &r.x2, &r.y2);
        s->drawn.push_back(r);
        return FALSE;
    }

    // Listens to the main window's web view as it draws.
    bool watch_drawing() {
        bool found = false;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            if (!GTK_IS_BIN(l->data)) continue;
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
            if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
            g_signal_connect(child, "draw", G_CALLBACK(on_draw), this);
            found = true;
        }
        g_list_free(all);
        return found;
    }
};

TEST(Typing, KeysTypedIntoTheTerminalRepaintItsScreenAlone) {
    Scenario s;
    const auto home = testing::standin_home("qv-typing");
    s.display = XOpenDisplay(nullptr);
    ASSERT_NE(s.display, nullptr);

    App app;
    s.steps.every_tick = [&s] { testing::probe_page(kProbe, s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    // The list shows the sandbox, and the detail opens on its terminal.
    testing::add_ready_steps(s.steps, s.page, app, home, "box-typing");
    s.steps.add(
        "the terminal opens with the keyboard",
        [&s] {
            evaluate_in_page(
                "(() => { const r = document.querySelector('button.row[data-id]'); r?.click(); "
                "return !!r; })()",
                [](auto) {});
        },
        [&s] {
            if (s.page.value("status", "") == "pty" && !s.page.value("keyboard", false))
                evaluate_in_page(kFocusTerminal, [](auto) {});
            return s.page.value("keyboard", false) && s.shows("sandbox:");
        });
    s.steps.add("the watch sees the window draw", [&s] {
        if (!s.watch_drawing()) s.steps.fail("no web view to watch");
    });
    // The first key's echo is on the screen: whatever was drawing before the typing began
    // (the terminal's opening, a move on the beach) is done. Then the rest, recorded.
    s.steps.add(
        "a first key", [&s] { s.type("q"); }, [&s] { return s.shows("$ q"); });
    const std::string typed = "thequickbrownfoxjumpsoverthelazydog";
    s.steps.add(
        "the rest of the keys, as fast as a paste",
        [&s, typed] {
            s.recording = true;
            s.type(typed);
        },
        [&s, typed] { return s.shows("$ q" + typed); });
    s.steps.add("drawn", [&s] { s.recording = false; });

    auto ran = testing::run_standin_steps(app, home, s.steps, 50);
    XCloseDisplay(s.display);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(s.steps.failure(), "");

    // Every repaint while typing lay within the terminal's screen (a pixel of rounding allowed).
    const auto screen = s.page.value("screen", Json::array());
    ASSERT_EQ(screen.size(), 4u);
    const Rect box{screen[0].get<double>() - 1, screen[1].get<double>() - 1,
                   screen[2].get<double>() + 1, screen[3].get<double>() + 1};
    EXPECT_FALSE(s.drawn.empty());
    for (const auto& r : s.drawn) {
        EXPECT_TRUE(r.x1 >= box.x1 && r.y1 >= box.y1 && r.x2 <= box.x2 && r.y2 <= box.y2)
            << "repainted " << r.x1 << "," << r.y1 << " to " << r.x2 << "," << r.y2
            << ", outside the terminal's screen " << box.x1 << "," << box.y1 << " to " << box.x2
            << "," << box.y2;
    }
    EXPECT_TRUE(testing_host::no_server_remains(home));
    testing::remove_home_of_run(home);
}

}  // namespace
}  // namespace qv
