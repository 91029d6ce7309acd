/*
 * Checks open_preview, which opens a preview window only for a URL on the saved connection's
 * origin. It works through a PreviewWindows pair of callbacks: one asks whether a label is in use,
 * and the other builds a window from a WindowSpec. FakeWindows records every spec it builds, so
 * the tests can check labels, titles and sizes without a display.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "app/preview.h"

namespace qv {
namespace {

// Window operations that record what would open.
struct FakeWindows {
    std::set<std::string> open_labels;
    std::vector<WindowSpec> opened;
    std::set<std::string> taken_at_build;  // labels another caller grabs first

    PreviewWindows ops() {
        return {
            [this](const std::string& l) { return open_labels.contains(l); },
            [this](const WindowSpec& s) -> std::expected<void, std::string> {
                // A label that is already open, or taken at build, fails the way a real duplicate
                // does. It is marked open either way, so a later check sees it in use.
                if (open_labels.contains(s.label) || taken_at_build.contains(s.label)) {
                    open_labels.insert(s.label);
                    return std::unexpected("a webview with label `" + s.label + "` already exists");
                }
                open_labels.insert(s.label);
                opened.push_back(s);
                return {};
            }};
    }
};

// An app connected to url, or an app with no connection when url is empty.
std::unique_ptr<App> app_with(std::optional<std::string> url) {
    auto app = std::make_unique<App>();
    if (url) app->connection = Connection{*url, "k"};
    return app;
}

TEST(ProxyPreview, OpensSameOriginPagesAndRefusesOthers) {
    const std::string saved = "http://127.0.0.1:7000";
    // Each entry differs from the saved origin in one part (host name, scheme or port) or is not
    // http at all; the last two do not parse, and the parser's own message passes through.
    const std::pair<std::string, std::string> refused[] = {
        {"http://localhost:7000/", "http://localhost:7000/ is not this machine's quarnvale"},
        {"https://127.0.0.1:7000/", "https://127.0.0.1:7000/ is not this machine's quarnvale"},
        {"http://127.0.0.1:7001/", "http://127.0.0.1:7001/ is not this machine's quarnvale"},
        {"data:text/html,hi", "data:text/html,hi is not this machine's quarnvale"},
        {"file:///etc/passwd", "file:///etc/passwd is not this machine's quarnvale"},
        {"/preview/3000", "relative URL without a base"},
        {"http://127.0.0.1:99999/", "invalid port number"},
    };
    auto app = app_with(saved);
    FakeWindows w;
    for (const auto& [url, text] : refused) {
        auto r = open_preview(*app, url, "t", w.ops());
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), text);
    }
    EXPECT_TRUE(w.opened.empty());

    ASSERT_TRUE(open_preview(*app, "http://127.0.0.1:7000/preview/3000/", "Port 3000", w.ops()));
    // The scheme is matched without regard to case, and the window gets the lowercase form.
    ASSERT_TRUE(open_preview(*app, "HTTP://127.0.0.1:7000/x", "x", w.ops()));
    ASSERT_EQ(w.opened.size(), 2u);
    // Labels are numbered from 1 in the order windows open.
    EXPECT_EQ(w.opened[0].label, "preview-1");
    EXPECT_EQ(w.opened[0].title, "Port 3000");
    EXPECT_EQ(w.opened[0].url, "http://127.0.0.1:7000/preview/3000/");
    EXPECT_EQ(w.opened[0].width, 1100);
    EXPECT_EQ(w.opened[0].height, 760);
    EXPECT_EQ(w.opened[1].label, "preview-2");
    EXPECT_EQ(w.opened[1].url, "http://127.0.0.1:7000/x");
}

TEST(ProxyPreview, SavedUrlProblemsComeFirst) {
    FakeWindows w;
    auto none = app_with(std::nullopt);
    // Without a connection, or with a saved URL that does not parse, the call fails with that
    // problem even though the requested URL is valid.
    EXPECT_EQ(open_preview(*none, "http://127.0.0.1:7000/", "t", w.ops()).error(),
              "quarnvale is not running yet");
    auto bad = app_with("http://[::1/");
    EXPECT_EQ(open_preview(*bad, "http://127.0.0.1:7000/", "t", w.ops()).error(),
              "invalid IPv6 address");
}

TEST(ProxyPreview, ALabelInUseTakesTheNextFreeNumber) {
    auto app = app_with("http://127.0.0.1:7000");
    FakeWindows w;
    const std::string url = "http://127.0.0.1:7000/p/";
    ASSERT_TRUE(open_preview(*app, url, "a", w.ops()));
    ASSERT_TRUE(open_preview(*app, url, "b", w.ops()));
    w.open_labels.erase("preview-1");  // the user closed the first preview
    // With preview-1 closed, the lowest free number is used again instead of counting on from 3.
    ASSERT_TRUE(open_preview(*app, url, "c", w.ops()));
    EXPECT_EQ(w.opened.back().label, "preview-1");
    // A label grabbed between the check and the build: the next number is used.
    w.taken_at_build = {"preview-3"};
    // preview-3 is free at the check but fails at build, so the next number, 4, is tried and
    // opened.
    ASSERT_TRUE(open_preview(*app, url, "d", w.ops()));
    EXPECT_EQ(w.opened.back().label, "preview-4");
}

TEST(ProxyPreview, OtherWindowErrorsPassThrough) {
    auto app = app_with("http://127.0.0.1:7000");
    PreviewWindows w{[](const std::string&) { return false; },
                     [](const WindowSpec&) -> std::expected<void, std::string> {
                         return std::unexpected("cannot open display");
                     }};
    EXPECT_EQ(open_preview(*app, "http://127.0.0.1:7000/", "t", w).error(), "cannot open display");
}

}  // namespace
}  // namespace qv
