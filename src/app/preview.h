// Sandbox previews: a page of the server this application started, shown in a window of its own.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "webview/windows.h"

namespace qv {

struct App;

// The window operations a preview needs; the defaults are the real ones of the window layer.
struct PreviewWindows {
    std::function<bool(const std::string& label)> label_in_use = window_label_in_use;
    std::function<std::expected<void, std::string>(const WindowSpec&)> open = open_window;
};

inline constexpr int kPreviewWidth = 1100;
inline constexpr int kPreviewHeight = 760;

// The open_preview command: opens `url` in a new window titled `title` when it has the origin of
// the saved server URL. The label is "preview-" and the lowest number no open window uses.
// Fails with "quarnvale is not running yet", the URL parser's message, "{url} is not this
// machine's quarnvale", or the window layer's text. Safe from any thread (blocks until the
// window exists).
std::expected<void, std::string> open_preview(App& app, const std::string& url,
                                              const std::string& title,
                                              const PreviewWindows& windows = {});

}  // namespace qv
