// What the web-view layer's own files share: the running application's state and the entry points
// each concern offers the others. Not for use outside src/webview/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webview/gobject.h"
#include "webview/webview.h"

namespace qv::webview {

constexpr const char* kHandlerName = "qvipc";
// The handler through which the bridge asks for its page load's secret.
constexpr const char* kSecretHandlerName = "qvsecret";
constexpr const char* kPieceHandlerName = "qvipcpiece";

struct ChannelState;
struct Incoming;

// One message on its way to the page: `head`, then `text`, then "}" when there is a head (a
// channel message wraps the sender's text without copying it). A channel message knows its
// channel, so the channel's backlog shrinks once the page has taken it.
struct Outgoing {
    uint64_t generation = 0;  // of the page it is meant for
    std::string head;
    std::string text;
    std::shared_ptr<ChannelState> channel;
    size_t size = 0;  // what it added to the channel's backlog
};

// Messages waiting to go down to the page, from any thread. The main thread hands them over in
// batches, one call into the page each, and keeps only a few batches under way at once: while
// the page is busy with them, what arrives gathers into the next batch instead of a call each.
struct Outbox {
    std::mutex m;
    std::deque<Outgoing> waiting;
    bool flush_posted = false;
};

struct Runtime {
    AppContext ctx;
    CommandHandler handler;
    std::function<void(RunEvent)> on_event;
    WebKitWebContext* web_context = nullptr;
    GtkWidget* main_window = nullptr;
    WebKitWebView* main_view = nullptr;
    std::map<std::string, GtkWidget*> windows;  // main thread only

    // Bumped whenever the main view's page is replaced or its process dies: answers and channel
    // messages meant for an older page are dropped, and channel sends report the page gone.
    std::atomic<uint64_t> generation{0};

    // The main view's page load's bridge secret (hex) and whether it was handed out already; a
    // call whose text does not end in it is not answered. Main thread only.
    std::string page_secret;
    bool secret_taken = false;

    Outbox outbox;
    // Batches the current page has not run yet (main thread only).
    int batches_in_flight = 0;

    // Calls from the page in the order it sent them, until each has been read and handed to the
    // handler (main thread only).
    std::deque<std::shared_ptr<Incoming>> incoming;
    bool dispatching = false;
    // The text of a large call received so far, and the page it came from.
    JsonPieces pieces;
    uint64_t pieces_generation = 0;
};

// Lives from the start of the application until the process ends.
extern Runtime* rt;

// ---- the bridge (bridge.cpp) ----

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer);
gboolean on_script_piece(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                         gpointer);
// The main view's page was replaced or its process died.
void page_gone();

// ---- the page load's secret (page_secret.cpp) ----

std::string fresh_secret();
gboolean on_secret_request(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer);
bool take_page_secret(std::string& text);

// ---- plugin commands (plugins.cpp) ----

void handle_plugin(CommandCall& call);

// ---- navigation (navigation.cpp) ----

// Whether the view shows the UI's own page.
bool page_is_ours(WebKitWebView* view);
gboolean on_main_view_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer);
gboolean on_preview_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer);
void load_own_page(WebKitWebView* view);
void keep_own_page(WebKitWebView* view);

// ---- view state and crash recovery (view_state.cpp) ----

// Per web view: the window it is in, when its page's process ended lately, and the download whose
// destination the user is being asked for. Main thread only.
struct ViewState {
    std::string label;
    bool main = false;
    std::deque<gint64> ended;  // monotonic clock, µs
    GRef<WebKitDownload> asking;

    ~ViewState() {
        if (asking) webkit_download_cancel(asking.get());  // nobody is left to answer
    }
};

void attach_state(WebKitWebView* view, std::string label, bool main);
std::shared_ptr<ViewState> state_of(WebKitWebView* view);
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);

// ---- downloads (downloads.cpp) ----

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

// ---- the engine's context (web_context.cpp) ----

WebKitWebContext* new_web_context();
std::vector<std::string> preferred_languages();
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);

}  // namespace qv::webview
