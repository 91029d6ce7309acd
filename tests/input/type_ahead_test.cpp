// Keys typed right after Create, in the real window with real key presses through the X test
// extension: New, a name, Enter, and at once `echo hello` and Enter, as a user types who knows a
// shell is coming, while the new sandbox is still "starting". The command runs once, whole, in
// the new shell, and the server holds exactly one new sandbox: no key reached New or the page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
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
  };
})())JS";

const char* kFocusNew = R"JS((() => {
  const b = document.querySelector('.head-row [data-focus-key=new-sandbox]');
  b?.focus();
  return document.activeElement === b;
})())JS";

struct Scenario {
    std::filesystem::path home;
    App* app = nullptr;
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();  // the last probe
    bool probing = false;
    Display* display = nullptr;
    std::string shown_before;  // the detail's title before a run's Create

    // Types `text` on the real keyboard (lower-case letters, digits, '-', ' ' and '\n' for
    // Enter), the first key `after_ms` after the keys sent before it: the X server keeps the
    // pace, so nothing here waits.
    void type(const std::string& text, unsigned long after_ms = 0) {
        for (char c : text) {
            KeySym sym = c == '\n' ? XK_Return : c == ' ' ? XK_space : c == '-' ? XK_minus : KeySym(c);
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

    // One run: New, the name, Create, and the command `after_ms` after Create.
    void add_run(const std::string& name, unsigned long after_ms, size_t made_before) {
        const std::string speed = " (" + std::to_string(after_ms) + " ms after Create)";
        steps.add(
            "New has the keyboard" + speed, [] { evaluate_in_page(kFocusNew, [](auto) {}); },
            [this] { return page.value("at", "") == "New"; });
        steps.add(
            "Enter opens the dialog on its name" + speed, [this] { type("\n"); },
            [this] { return page.value("dialog", false) && page.value("at", "") == "name"; });
        steps.add(
            "the name, Create, then the command" + speed,
            [this, name, after_ms] {
                shown_before = page.value("title", "");
                type(name + "\n");
                type("echo hello\n", after_ms);
            },
            [this, name] {
                for (const auto& row : shell())
                    if (row.find("not found") != std::string::npos)
                        steps.fail("the shell got part of the command: " + row);
                const std::string title = page.value("title", "");
                // Another name: the suggested one kept, or a second sandbox made by the keys.
                if (!title.empty() && title != name && title != shown_before)
                    steps.fail("the detail shows " + title);
                bool hello = false;
                for (const auto& row : shell()) hello = hello || row == "hello";
                return title == name && hello;
            });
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

    // A new sandbox stays "starting" for a second, as a real server's does.
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 50,
                                          {{"QUARNVALE_STANDIN_BOOT_DELAY", "1"}});
    XCloseDisplay(s.display);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");
    EXPECT_TRUE(testing_host::no_server_remains(s.home));
    testing::remove_home_of_run(s.home);
}

}  // namespace
}  // namespace qv
