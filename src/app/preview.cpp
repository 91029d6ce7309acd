#include "app/preview.h"

#include "app/app.h"
#include "base/url.h"

namespace qv {

namespace {

std::string label_for(int n) { return "preview-" + std::to_string(n); }

// A label can be taken between the check and the build when two previews open at once; the
// next number is tried then, a bounded number of times.
constexpr int kLabelAttempts = 64;

bool label_taken_error(const std::string& text, const std::string& label) {
    return text == "a webview with label `" + label + "` already exists";
}

}  // namespace

std::expected<void, std::string> open_preview(App& app, const std::string& url,
                                              const std::string& title,
                                              const PreviewWindows& windows) {
    auto connection = saved_connection(app);
    if (!connection) return std::unexpected(connection.error());
    auto server = parse_url(connection->url);
    if (!server) return std::unexpected(server.error());
    auto page = parse_url(url);
    if (!page) return std::unexpected(page.error());
    if (!same_origin(*server, *page)) {
        return std::unexpected(url + " is not this machine's quarnvale");
    }

    WindowSpec request;
    request.url = page->href();
    request.title = title;
    request.width = kPreviewWidth;
    request.height = kPreviewHeight;
    // A closed preview leaves a gap in the numbers; the lowest free one is used, so opening a
    // preview never fails because a label is still taken.
    int n = 1;
    for (int attempt = 0;; ++attempt) {
        while (windows.label_in_use(label_for(n))) ++n;
        request.label = label_for(n);
        auto opened = windows.open(request);
        if (opened || !label_taken_error(opened.error(), request.label) ||
            attempt + 1 >= kLabelAttempts) {
            return opened;
        }
        ++n;
    }
}

}  // namespace qv
