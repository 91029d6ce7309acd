// Our small web-view application layer on GTK 3 and WebKitGTK 4.1: the main window from the
// compiled-in configuration, the asset scheme, the page bridge, the permission check with the URL
// opener, preview windows and the run events.
//
// Everything here runs on the main thread unless a function says otherwise.
#pragma once

#include "base/json.h"
#include "webview/command.h"
#include "webview/embedded.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The scheme the page is served from; the page's origin is "quarnvale://localhost".
inline constexpr const char* kAssetScheme = "quarnvale";
inline constexpr const char* kPageOrigin = "quarnvale://localhost";

struct WebAssetTable {
    const EmbeddedAsset* assets = nullptr;  // sorted by path
    std::size_t count = 0;
    // "'sha256-…'" sources added to script-src (the scripts this layer injects).
    std::vector<std::string> global_script_hashes;
};

struct ServedAsset {
    std::string path;  // the key that matched
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp;  // set for HTML pages
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title = "Quarnvale";
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    unsigned char background[4] = {0, 0, 0, 0};
    bool has_background = false;
};

// The permission grant: plugin command → scope number (0 = none), the window labels it is granted
// to, and the URL patterns of each scope.
struct PermissionGrant {
    std::map<std::string, int> commands;
    std::vector<std::string> windows;
    bool local_only = true;
    std::map<int, std::vector<std::string>> scope_urls;
};

struct AppContext {
    std::string product_name, identifier, version, description;
    WindowConfig main_window;
    // directive → sources, as configured (no hashes)
    std::vector<std::pair<std::string, std::string>> csp;
    PermissionGrant grant;
    std::string_view icon_rgba;  // 32×32 RGBA
    WebAssetTable assets;
};

// Builds the context from the compiled-in configuration, grant and icon.
AppContext build_generated_context(const WebAssetTable& assets);
// The compiled-in web UI.
WebAssetTable embedded_web_assets();

// The asset resolver: maps a request path to a file of the table with the fallbacks to
// "/x.html", "/x/index.html" and "/index.html". Pure; safe from any thread.
std::optional<ServedAsset> resolve_asset(const AppContext& ctx, std::string_view request_path);
// The Content-Security-Policy header value of HTML pages.
std::string csp_header(const AppContext& ctx);

// Whether `uri` is the UI's page itself: our origin's root or the configured page document, with
// any query or fragment. The page's other files are loaded by it, never shown as a document.
bool is_page_address(const AppContext& ctx, std::string_view uri);

// A name a page suggested for a download, made fit to offer in a save dialog: no folder part (the
// text after the last "/" or "\\"), no leading dots, no control or format characters (the
// bidirectional ones among them), bytes that are not UTF-8 shown as U+FFFD, and at most 255 bytes,
// cut between characters with the extension kept; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// Checks a plugin command against the grant. Empty when allowed, else the rejection text.
std::optional<std::string> check_permission(const PermissionGrant& grant, std::string_view command,
                                            std::string_view window_label, bool local_origin);
// Whether the URL opener may open `url` (scope of the open-URL command).
bool opener_allows(const PermissionGrant& grant, std::string_view url);

enum class RunEvent { Ready, ExitRequested, WindowEvent, Exit };

// Creates the main window and runs the event loop. `on_event` sees every run event; the Exit event
// comes once, after the loop has ended, and the process ends when it returns. Fails (before the
// loop) with the toolkit's text, e.g. when no display can be opened.
std::expected<void, std::string> run_application(AppContext ctx, CommandHandler handler,
                                                 std::function<void(RunEvent)> on_event);

// Opens a link in the user's browser for the URL opener's open-URL command, after its scope
// check. Called on a worker; the error is the opener's text. Without one, the toolkit's default
// handler for the link is launched.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
void set_url_opener(UrlOpener opener);

// A download that a preview page started waits for the user to choose where it goes: `folder` is
// where the choice starts (the user's download folder, else the home folder), `name` the page's
// suggestion made safe, `window` the label of the preview it came from.
struct SaveQuestion {
    std::string window, folder, name;
};
// Answers with the chosen absolute path, or nothing when the user cancelled; called once, on the
// main thread, now or later.
using SaveAnswer = std::function<void(std::optional<std::string> path)>;
using SaveAsker = std::function<void(const SaveQuestion&, SaveAnswer)>;
// Puts another asker in place of the toolkit's save dialog; tests answer for the user with it.
// Main thread only.
void set_save_asker(SaveAsker asker);

// Looking at the running page from the program's side (tests, diagnostics). Main thread only.
// Evaluates `script` in the main view; `done` gets the result as JSON text, or the error text.
void evaluate_in_page(const std::string& script,
                      std::function<void(std::expected<std::string, std::string>)> done);
// Writes a PNG of the main view's visible content; `done` gets whether it was written.
void snapshot_page(const std::string& png_path, std::function<void(bool)> done);

}  // namespace qv
