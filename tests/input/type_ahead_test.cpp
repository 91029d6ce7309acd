// Keys typed right after Create, in the real window with real key presses through the X test
// extension: New, a name, Enter, and at once `echo hello` and Enter, as a user types who knows a
// shell is coming, while the new sandbox is still "starting". The command runs once, whole, in
// the new shell, and the server holds exactly one new sandbox: no key reached New or the page.
// One run has a list poll asked just before the create answered only after it (and after the
// list read that follows the create): the new sandbox stays chosen, and the keys reach its shell.
// In another, Escape pressed while Create runs leaves the dialog open and busy: one sandbox.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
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

// What the test reads of the page on every tick.
const char* kProbe = R"JS((() => {
  const at = document.activeElement;
  const dialog = document.querySelector('dialog[open]');
  return {
    tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
    at: !at || at === document.body ? 'nothing' : at.getAttribute('name') || at.textContent.trim().slice(0, 40),
    dialog: !!dialog,
    title: document.querySelector('.detail h1')?.textContent ?? '',
    shell: [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trim()),
    status: document.querySelector('.term-status')?.textContent ?? '',
    inShell: !!at?.closest('.qv-term'),
  };
})())JS";

const char* kFocusNew = R"JS((() => {
  const b = document.querySelector('.head-row [data-focus-key=new-sandbox]');
  b?.focus();
  return document.activeElement === b;
})())JS";

// Once "echo mark" has run twice in the shell, the line typed ahead ("hello") ran before it, or
// never will: false until then, and a failure when it did not.
bool typed_ahead_ran_before_mark(const std::vector<std::string>& rows, testing::Steps& steps) {
    std::vector<size_t> marks, hellos;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].ends_with("mark")) marks.push_back(i);
        if (rows[i] == "hello") hellos.push_back(i);
    }
    if (marks.size() < 2) return false;
    if (hellos.empty() || hellos.front() > marks.back())
        steps.fail("the command typed ahead never reached the new shell");
    return true;
}

struct Scenario {
    std::filesystem::path home;
    App* app = nullptr;
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();  // the last probe
    bool probing = false;
    Display* display = nullptr;
    std::string shown_before;  // the detail's title before a run's Create

    // Types `text` on the real keyboard (lower-case letters, digits, '-', ' ', '\n' for Enter
    // and '\x1b' for Escape), the first key `after_ms` after the keys sent before it: the X server keeps the
    // pace, so nothing here waits.
    void type(const std::string& text, unsigned long after_ms = 0) {
        for (char c : text) {
            KeySym sym = c == '\n'   ? XK_Return
                         : c == ' '  ? XK_space
                         : c == '-'  ? XK_minus
                         : c == '\x1b' ? XK_Escape
                                     : KeySym(c);
            const KeyCode code = XKeysymToKeycode(display, sym);
            XTestFakeKeyEvent(display, code, 1, after_ms);
            XTestFakeKeyEvent(display, code, 0, 0);
            after_ms = 0;
        }
        XFlush(display);
    }

    std::vector<std::string> shell() const {
        std::vector<std::string> rows;
        for (const auto& r : page.value("shell", Json::array())) rows.push_back(r.get<std::string>());
        return rows;
    }

    // The names of the sandboxes the server holds.
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        auto answer = testing::call_server(*app->http, home, "GET", "/sandboxes");
        if (!answer) return names;
        for (const auto& s : answer->value("sandboxes", Json::array()))
            names.push_back(s.value("name", ""));
        return names;
    }

    // The file whose presence makes the stand-in hold the next list answer until after a create.
    std::filesystem::path late_list() const { return home / "late-list"; }

    // One run: New, the name, Create, and the command `after_ms` after Create; with `late`, a
    // list poll asked before the create is answered after it; with `escape`, Escape is pressed
    // twice right after Create.
    void add_run(const std::string& name, unsigned long after_ms, size_t made_before, bool late = false,
                 bool escape = false) {
        const std::string speed = " (" + std::to_string(after_ms) + " ms after Create" +
                                  (late ? ", a list answered late" : "") + (escape ? ", Escape" : "") + ")";
        steps.add(
            "New has the keyboard" + speed, [] { evaluate_in_page(kFocusNew, [](auto) {}); },
            [this] { return page.value("at", "") == "New"; });
        if (late)
            steps.add(
                "a list poll is asked and its answer held" + speed,
                [this] { std::ofstream(late_list()) << "late\n"; },
                [this] { return !std::filesystem::exists(late_list()); });
        steps.add(
            "Enter opens the dialog on its name" + speed, [this] { type("\n"); },
            [this] { return page.value("dialog", false) && page.value("at", "") == "name"; });
        steps.add(
            "the name, Create, then the command" + speed,
            [this, name, after_ms, escape] {
                shown_before = page.value("title", "");
                type(name + "\n");
                if (escape) type("\x1b\x1b");
                type("echo hello\n", after_ms);
            },
            [this, name] {
                for (const auto& row : shell())
                    if (row.find("not found") != std::string::npos)
                        steps.fail("the shell got part of the command: " + row);
                const std::string title = page.value("title", "");
                // Another name: the suggested one kept, or a second sandbox made by the keys; or,
                // with the dialog gone, any other: the keys can no longer reach the new shell.
                if (!title.empty() && title != name && (title != shown_before || !page.value("dialog", true)))
                    steps.fail("after Create the detail shows " + title);
                return title == name && page.value("status", "") == "pty" && page.value("inShell", false);
            });
        // Once a line typed into the open shell has run, the one typed ahead ran before it, or never will.
        steps.add(
            "a line typed into the new shell runs after the one typed ahead" + speed, [this] { type("echo mark\n"); },
            [this] { return typed_ahead_ran_before_mark(shell(), steps); });
        steps.add("it ran once, whole, and one sandbox was made" + speed, {}, [this, name, made_before] {
            int commands = 0;
            for (const auto& row : shell()) commands += row.ends_with("echo hello") ? 1 : 0;
            if (commands != 1) steps.fail("the command shows " + std::to_string(commands) + " times");
            const auto names = listed();
            if (names.size() != made_before + 1)
                steps.fail("the server holds " + std::to_string(names.size()) + " sandboxes");
            if (page.value("dialog", false)) steps.fail("a dialog is open");
            return true;
        });
    }
};

TEST(TypeAhead, KeysTypedRightAfterCreateRunOnceWholeInTheNewShell) {
    Scenario s;
    s.home = testing::standin_home("qv-ahead");
    // A connection of its own, so the fake input does not wait behind the toolkit's.
    s.display = XOpenDisplay(nullptr);
    ASSERT_NE(s.display, nullptr);

    App app;
    s.app = &app;
    s.steps.every_tick = [&s] { testing::probe_page(kProbe, s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, app, s.home);
    // At once, and a little and a good while after Create: each while the sandbox is made.
    const std::vector<unsigned long> speeds{0, 200, 1000};
    for (size_t i = 0; i < speeds.size(); ++i) s.add_run("typed-" + std::to_string(i), speeds[i], i);
    s.add_run("typed-late", 0, speeds.size(), true);
    s.add_run("typed-escape", 0, speeds.size() + 1, false, true);

    // The server takes two seconds to answer a create, and a new sandbox stays "starting" for a
    // second, as a real server's do.
    const std::string late = s.late_list().string();
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 50,
                                          {{"QUARNVALE_STANDIN_BOOT_DELAY", "1"},
                                           {"QUARNVALE_STANDIN_CREATE_DELAY", "2"},
                                           {"QUARNVALE_STANDIN_LATE_LIST", late.c_str()}});
    XCloseDisplay(s.display);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");
    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);
}

// Keys typed after Create whose answer comes only after a list poll has shown the new sandbox,
// selected it and opened its shell (under the dialog, still busy): they reach that shell once,
// whole, when the answer comes, with those typed meanwhile. The stand-in makes the sandbox at once
// and answers the create only once the test takes its file away.
const char* kCountKeys = R"JS((() => {
  window.__keysSeen = 0;
  window.addEventListener('keydown', () => window.__keysSeen++, true);
  return true;
})())JS";

const char* kHeldCreateProbe = R"JS((() => {
  const at = document.activeElement;
  return {
    tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
    at: !at || at === document.body ? 'nothing' : at.getAttribute('name') || at.textContent.trim().slice(0, 40),
    dialog: !!document.querySelector('dialog[open]'),
    busy: !!document.querySelector('dialog[open] [aria-busy=true]'),
    title: document.querySelector('.detail h1')?.textContent ?? '',
    shell: [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trim()),
    status: document.querySelector('.term-status')?.textContent ?? '',
    inShell: !!at?.closest('.qv-term'),
    keys: window.__keysSeen ?? -1,
  };
})())JS";

TEST(TypeAhead, KeysTypedAfterCreateReachTheShellThatOpenedBeforeTheCreateAnswered) {
    Scenario s;
    s.home = testing::standin_home("qv-held-create");
    s.display = XOpenDisplay(nullptr);
    ASSERT_NE(s.display, nullptr);
    const auto held = s.home / "held-create";
    const std::string name = "held-create";
    const std::string first = "echo hel", second = "lo\n";

    App app;
    s.app = &app;
    s.steps.every_tick = [&s] { testing::probe_page(kHeldCreateProbe, s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, app, s.home);
    s.steps.add(
        "New has the keyboard, and the page counts the keys it sees",
        [] {
            evaluate_in_page(kCountKeys, [](auto) {});
            evaluate_in_page(kFocusNew, [](auto) {});
        },
        [&s] { return s.page.value("at", "") == "New" && s.page.value("keys", -1) == 0; });
    s.steps.add(
        "Enter opens the dialog on its name",
        [&s, &held] {
            std::ofstream(held) << "held\n";
            s.type("\n");
        },
        [&s] { return s.page.value("dialog", false) && s.page.value("at", "") == "name"; });
    // Each key is seen by the page while the dialog is busy: none reaches the shell through the
    // terminal's own keyboard.
    const int typed = 1 + int(name.size() + 1 + first.size());
    s.steps.add(
        "the name, Create and half a command; a poll shows the new sandbox and opens its shell",
        [&s, name, first] { s.type(name + "\n" + first); },
        [&s, name, typed] {
            if (!s.page.value("dialog", false))
                s.steps.fail("the dialog closed before the create answered");
            return s.page.value("keys", 0) == typed && s.page.value("busy", false) &&
                   s.page.value("title", "") == name && s.page.value("status", "") == "pty";
        });
    s.steps.add(
        "the rest of the command, typed with the shell open under the busy dialog",
        [&s, second] { s.type(second); },
        [&s, typed, second] { return s.page.value("keys", 0) == typed + int(second.size()); });
    s.steps.add(
        "the create answers; the keyboard lands in the shell",
        [&held] { std::filesystem::remove(held); },
        [&s, name] {
            if (s.page.value("title", "") != name) s.steps.fail("the detail left the new sandbox");
            return !s.page.value("dialog", true) && s.page.value("inShell", false);
        });
    s.steps.add(
        "a line typed into the shell runs after the one typed ahead",
        [&s] { s.type("echo mark\n"); },
        [&s] { return typed_ahead_ran_before_mark(s.shell(), s.steps); });
    s.steps.add("it ran once, whole, and one sandbox was made", {}, [&s] {
        int commands = 0;
        for (const auto& row : s.shell()) {
            commands += row.ends_with("echo hello") ? 1 : 0;
            if (row.find("not found") != std::string::npos)
                s.steps.fail("the shell got part of it: " + row);
        }
        if (commands != 1) s.steps.fail("the command shows " + std::to_string(commands) + " times");
        if (s.listed().size() != 1)
            s.steps.fail("the server holds " + std::to_string(s.listed().size()) + " sandboxes");
        return true;
    });

    auto ran = testing::run_standin_steps(app, s.home, s.steps, 50,
                                          {{"QUARNVALE_STANDIN_HELD_CREATE", held.c_str()}});
    XCloseDisplay(s.display);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");
    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);
}

// A key pressed before the keyboard lands on a button by itself never presses it: on the Live
// tab, Enter on Start, then Enter held down while the sandbox starts; once the keyboard has landed
// on Stop, the held key repeats and comes up there, and Stop stays unpressed. A press that begins
// after the landing presses it.
const char* kLandingProbe = R"JS((() => {
  const at = document.activeElement;
  return {
    tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
    rows: [...document.querySelectorAll('.sandbox-names .row .name')].map((r) => r.textContent),
    at: !at || at === document.body ? 'nothing' : at.textContent.trim().slice(0, 40),
    title: document.querySelector('.detail h1')?.textContent ?? '',
    state: document.querySelector('.detail .title-row .qv-status')?.getAttribute('data-state') ?? '',
  };
})())JS";

const char* kStartOnLive = R"JS((() => {
  [...document.querySelectorAll('.detail [role=tab]')].find((t) => t.textContent.includes('Live'))?.click();
  const start = document.querySelector('.detail [data-action=start]');
  start?.focus();
  return document.activeElement === start;
})())JS";

TEST(TypeAhead, AKeyPressedBeforeTheKeyboardLandsOnAButtonNeverPressesIt) {
    const auto home = testing::standin_home("qv-landing");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode enter = XKeysymToKeycode(display, XK_Return);
    const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const auto key = [display](KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down, 0);
        XFlush(display);
    };

    App app;
    testing::Steps steps{std::chrono::minutes(2)};
    Json page = Json::object();
    bool probing = false;
    std::string id;
    steps.every_tick = [&] { testing::probe_page(kLandingProbe, probing, page); };
    steps.describe = [&] { return "page " + to_compact(page); };
    testing::add_ready_steps(steps, page, app, home);
    steps.add(
        "a sandbox is made, shown and running",
        [&] {
            auto made = testing::make_sandbox_directly(*app.http, home, "held");
            if (!made) return steps.fail("no sandbox made");
            id = made->value("id", "");
        },
        [&] { return page.value("title", "") == "held" && page.value("state", "") == "running"; });
    steps.add(
        "it is stopped", [&] { testing::call_server(*app.http, home, "POST", "/sandboxes/" + id + "/stop"); },
        [&] { return page.value("state", "") == "stopped"; });
    steps.add("Start on the Live tab has the keyboard", [] { evaluate_in_page(kStartOnLive, [](auto) {}); },
              [&] { return page.value("at", "") == "Start"; });
    steps.add(
        "Enter on Start, then Enter held down until the keyboard lands on Stop",
        [&] {
            key(enter, true);
            key(enter, false);
            key(enter, true);
        },
        [&] { return page.value("at", "") == "Stop" && page.value("state", "") == "running"; });
    steps.add(
        "the held key repeats and comes up on Stop, then Tab moves on",
        [&] {
            for (int i = 0; i < 3; ++i) key(enter, true);
            key(enter, false);
            key(tab, true);
            key(tab, false);
        },
        [&] {
            if (page.value("state", "") != "running")
                steps.fail("a key held since before the keyboard landed on Stop pressed it");
            return page.value("at", "") == "Sleep";
        });
    steps.add(
        "back on Stop",
        [&] {
            key(shift, true);
            key(tab, true);
            key(tab, false);
            key(shift, false);
        },
        [&] { return page.value("at", "") == "Stop"; });
    steps.add(
        "Enter pressed now presses Stop",
        [&] {
            key(enter, true);
            key(enter, false);
        },
        [&] { return page.value("state", "") == "stopped"; });

    auto ran = testing::run_standin_steps(app, home, steps, 50, {{"QUARNVALE_STANDIN_ACTION_DELAY", "1"}});
    XCloseDisplay(display);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(steps.failure(), "");
    EXPECT_TRUE(testing_host::no_server_remains(home));
    testing::remove_home_of_run(home);
}

}  // namespace
}  // namespace qv
