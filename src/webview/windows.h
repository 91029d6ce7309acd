// Extra windows opened by the application (sandbox previews). The main window comes from the
// configuration.
#pragma once

#include <expected>
#include <string>

namespace qv {

struct WindowSpec {
    std::string label;  // unique among the open windows
    std::string url;    // a remote page; such windows never get the page bridge
    std::string title;
    int width = 0;
    int height = 0;
};

// Creates and shows a window with a web view loading `request.url`. Safe from any thread: the work
// runs on the main thread and this call waits for it. Fails with
// "a webview with label `{label}` already exists" when the label is taken, or the toolkit's text.
std::expected<void, std::string> open_window(const WindowSpec& request);

// Whether a window with this label is open now. Safe from any thread.
bool window_label_in_use(const std::string& label);

}  // namespace qv
