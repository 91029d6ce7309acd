// The keyboard stays in the page of the real window, with real key presses through the X test
// extension: from launch the first Tab lands on a control, and on every page Tab past the last
// control comes round to the first and Shift+Tab before the first to the last, instead of
// leaving the page for the window around it, where no ring shows and Enter does nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../webkit/window_support.h"
#include "app/commands.h"
#include "app/run.h"
#include "webview/webview.h"

// Last: it takes back macros of Xlib that clash with ordinary names.
#include "x_test_input.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The page's Tab stops in document order, as `stops`.
const std::string kStops = R"JS(
  const stops = [...document.querySelectorAll('a[href], button, input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0 && !e.closest('[inert]'));
)JS";

// What the test reads of the page on every tick: the page shown, what has the keyboard, the
// page's first and last Tab stops, and how many Tab presses reached the page.
const std::string kProbe = "(() => {" + kStops + R"JS(
  const name = (e) => !e || e === document.body || e === document.documentElement ? 'nothing'
    : (e.getAttribute('aria-label') || e.textContent.trim().replace(/\s+/g, ' ').slice(0, 40) || e.tagName.toLowerCase());
  const box = document.querySelector('[role=alert] pre');
  return {
    tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
    rows: [...document.querySelectorAll('.sandbox-names li')].map((li) => li.textContent),
    page: document.querySelector('[data-page]')?.dataset.page ?? 'start',
    eyebrow: document.querySelector('.qv-eyebrow')?.textContent ?? '',
    again: !!document.querySelector('button.qv-btn--primary') && !!box,
    views: document.querySelectorAll('[aria-label="Sandbox views"] [role=tab]').length,
    view: document.querySelector('[aria-label="Sandbox views"] [aria-selected=true]')?.textContent.trim() ?? '',
    at: name(document.activeElement),
    focused: document.hasFocus(),
    first: name(stops[0]),
    last: name(stops[stops.length - 1]),
    tabs_pressed: window.__tabsPressed ?? -1,
    box_top: box ? box.scrollTop : -1,
    box_room: box ? box.scrollHeight - box.clientHeight : -1,
  };
})())JS";

// Counts the Tab presses that reach the page, before anything handles them.
const char* kCountTabs = R"JS((() => {
  if (window.__tabsPressed === undefined) {
    window.__tabsPressed = 0;
    window.addEventListener('keydown', (e) => { if (e.key === 'Tab' || e.code === 'Tab') window.__tabsPressed++; }, true);
  }
  return window.__tabsPressed;
})())JS";

// Focuses the page's last (`last` true) or first Tab stop from the script, as if the user had
// come there.
std::string focus_stop(bool last) {
    return "(() => {" + kStops + "const e = stops[" + (last ? "stops.length - 1" : "0") +
           "]; e.focus(); return document.activeElement === e; })()";
}

std::string click(const std::string& selector, const std::string& text) {
    return "(() => { const b = [...document.querySelectorAll(" + Json(selector).dump() +
           ")].find(x => x.textContent.trim().startsWith(" + Json(text).dump() +
           ")); if (b) b.click(); return !!b; })()";
}

struct Scenario {
    fs::path home;
    App* app = nullptr;
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();  // the last probe
    bool probing = false;
    Display* display = nullptr;
    int tabs_sent = 0;  // Tab presses sent so far

    int tabs_seen() const { return page.value("tabs_pressed", -1); }

    // Presses a key on the real keyboard, with Shift held when `shifted`.
    void press(KeySym key, bool shifted = false) {
        const KeyCode code = XKeysymToKeycode(display, key);
        const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
        if (shifted) XTestFakeKeyEvent(display, shift, 1, 0);
        XTestFakeKeyEvent(display, code, 1, 0);
        XTestFakeKeyEvent(display, code, 0, 0);
        if (shifted) XTestFakeKeyEvent(display, shift, 0, 0);
        XFlush(display);
    }

    // Presses Tab (Shift+Tab when `back`).
    void press_tab(bool back) {
        press(XK_Tab, back);
        ++tabs_sent;
    }

    // A step that presses Tab (Shift+Tab when `back`) and, once the page has seen the press,
    // expects the keyboard on the page's first stop (last, for `back`).
    void add_tab_round(const std::string& where, bool back) {
        const std::string what = std::string(back ? "Shift+Tab" : "Tab") + " on " + where;
        steps.add(
            what + " reaches the page", [this, back] { press_tab(back); },
            [this] { return tabs_seen() == tabs_sent && page.value("at", "") != ""; });
        steps.add(what + " lands on the " + (back ? "last" : "first") + " control", {},
                  [this, back, what] {
                      const std::string want = page.value(back ? "last" : "first", "");
                      const std::string at = page.value("at", "");
                      if (at == want) return true;
                      // The probe may predate the focus move by a tick; a second look decides.
                      if (++looks_ < 2) return false;
                      looks_ = 0;
                      steps.fail(what + " went to " + at + " instead of " + want);
                      return false;
                  });
    }

    // Puts the keyboard on the page's last control, then expects Tab to come round to the
    // first, and Shift+Tab from the first back to the last.
    void add_page_rounds(const std::string& where) {
        steps.add("the keyboard on the last control of " + where,
                  [this] { evaluate_in_page(focus_stop(true), [](auto) {}); },
                  [this] { return page.value("at", "") == page.value("last", "-"); });
        add_tab_round(where, false);
        add_tab_round(where, true);
    }

  private:
    int looks_ = 0;
};

void add_steps(Scenario& s) {
    s.steps.every_tick = [&s] { testing::probe_page(kProbe.c_str(), s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    // While the server starts the page has no control at all: Tab keeps it nonetheless.
    s.steps.add("the start screen shows", {},
                [&s] { return s.page.value("eyebrow", "") == "getting quarnvale running"; });
    s.steps.add(
        "the page counts Tab presses", [] { evaluate_in_page(kCountTabs, [](auto) {}); },
        [&s] { return s.tabs_seen() == 0; });
    s.steps.add(
        "Tab on the start screen reaches the page", [&s] { s.press_tab(false); },
        [&s] { return s.tabs_seen() == s.tabs_sent; });
    // The keyboard leaves a page a moment after the key: it is still there some ticks later.
    s.steps.add("the page keeps the keyboard", {}, [&s, looks = 0]() mutable {
        if (!s.page.value("focused", false)) s.steps.fail("the keyboard left the page");
        return ++looks == 5;
    });
    testing::add_ready_steps(s.steps, s.page, *s.app, s.home);
    // From launch, with nothing done in the window but that Tab.
    s.add_tab_round("the page as it came up", false);
    s.add_page_rounds("the empty sandbox list");

    // The one sandbox opens by itself; its terminal keeps Tab for the shell, its Preview tab
    // ends with a control of the page.
    s.steps.add(
        "a sandbox's detail on its Preview tab",
        [&s] {
            if (!testing::make_sandbox_directly(*s.app->http, s.home, "box-keys"))
                s.steps.fail("no sandbox made");
        },
        [&s] { return s.page.value("views", 0) > 0; });
    s.steps.add(
        "its Preview tab",
        [] {
            evaluate_in_page(click("[aria-label=\"Sandbox views\"] [role=tab]", "Preview"),
                             [](auto) {});
        },
        [&s] { return s.page.value("view", "").starts_with("Preview"); });
    s.add_page_rounds("a sandbox's Preview tab");
    s.steps.add(
        "the agents page", [] { evaluate_in_page(click("[role=tab]", "Agents"), [](auto) {}); },
        [&s] { return s.page.value("page", "") == "agents"; });
    s.add_page_rounds("the agents page");
    s.steps.add(
        "the machine page",
        [] { evaluate_in_page(click("[role=tab]", "This machine"), [](auto) {}); },
        [&s] { return s.page.value("page", "") == "machine"; });
    s.add_page_rounds("the machine page");
    // In the smallest window the error box is too small for the log's end it shows.
    s.steps.add(
        "the server stops under the page in the smallest window",
        [&s] {
            gtk_window_resize(testing::window_titled("Quarnvale"), 960, 600);
            ::kill(testing::saved_client(s.home).value("pid", 0), SIGKILL);
        },
        [&s] { return s.page.value("again", false) && s.page.value("box_room", 0) > 0; });
    s.add_page_rounds("the start screen with Try again");
    // The box comes first on that page: the real arrow keys bring its first line back.
    s.steps.add(
        "the error box has the keyboard", [] { evaluate_in_page(focus_stop(false), [](auto) {}); },
        [&s] { return s.page.value("at", "") == "Error message"; });
    s.steps.add(
        "Up scrolls the error box from its end", [&s] { s.press(XK_Up); },
        [&s] { return s.page.value("box_top", -1) < s.page.value("box_room", 0); });
    s.steps.add(
        "Home brings its first line", [&s] { s.press(XK_Home); },
        [&s] { return s.page.value("box_top", -1) == 0; });
    s.steps.add(
        "End its last", [&s] { s.press(XK_End); },
        [&s] { return s.page.value("box_top", -1) == s.page.value("box_room", 0); });
}

TEST(KeyboardReach, TabGoesRoundEveryPageAndLandsOnAControlFromLaunch) {
    Scenario s;
    s.home = testing::standin_home("qv-keys");
    // A connection of its own, so the fake input does not wait behind the toolkit's.
    s.display = XOpenDisplay(nullptr);
    ASSERT_NE(s.display, nullptr);

    App app;
    s.app = &app;
    add_steps(s);
    // The server takes a moment to start, as a real one does.
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 100,
                                          {{"QUARNVALE_STANDIN_SLOW_START", "3"}});
    XCloseDisplay(s.display);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");
    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);
}

}  // namespace
}  // namespace qv
