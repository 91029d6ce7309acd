// The GTK/WebKit side of the layer: windows, the asset scheme, the bridge and the plugins.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "base/home.h"
#include "base/runtime.h"
#include "base/sha256.h"
#include "webview/gobject.h"
#include "webview/webview.h"
#include "webview/windows.h"

namespace qv {

namespace embedded {
extern const std::string_view bridge_js;
extern const std::string_view opener_js;
}  // namespace embedded

namespace {

constexpr const char* kHandlerName = "qvipc";
// The handler through which the bridge asks for its page load's secret.
constexpr const char* kSecretHandlerName = "qvsecret";
constexpr size_t kSecretBytes = 32;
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

void taken_by_page(const Outgoing& message);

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

Runtime* rt = nullptr;

std::mutex opener_mutex;
UrlOpener url_opener;

std::expected<void, std::string> launch_default_handler(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "cannot open the url";
    g_clear_error(&error);
    return std::unexpected(text);
}

std::mutex labels_mutex;
std::set<std::string> labels;  // open window labels, readable from any thread

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// ---- sending to the page ------------------------------------------------------------------

// A batch holds at least one message and stops growing at this size; fewer batches than this
// may be under way at once.
// Smaller batches leave less in the page at once for its collector to catch up with (a 64 MiB
// body peaked about 10 MiB lower in the web process at 256 KiB than at 1 MiB, at the same speed).
constexpr size_t kBatchBytes = 256 << 10;
constexpr int kBatchesInFlight = 2;

void flush_outgoing();

void request_flush() {
    {
        std::lock_guard lk(rt->outbox.m);
        if (rt->outbox.waiting.empty() || std::exchange(rt->outbox.flush_posted, true)) return;
    }
    // Always through the loop, also on the main thread: messages sent in one turn share a batch.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
            flush_outgoing();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

// Drops what waits for the page (it is gone), releasing the channels' backlogs. Batches under
// way to the old page no longer hold back the new one.
void drop_outgoing() {
    std::deque<Outgoing> dropped;
    {
        std::lock_guard lk(rt->outbox.m);
        dropped.swap(rt->outbox.waiting);
    }
    rt->batches_in_flight = 0;
    for (auto& m : dropped) taken_by_page(m);
}

// The next batch for the current page from the front of the queue; messages meant for an older
// page are released on the way.
std::vector<Outgoing> take_batch() {
    std::vector<Outgoing> batch, stale;
    {
        std::lock_guard lk(rt->outbox.m);
        size_t bytes = 0;
        const uint64_t current = rt->generation.load();
        auto& waiting = rt->outbox.waiting;
        while (!waiting.empty() && (batch.empty() || bytes < kBatchBytes)) {
            Outgoing& m = waiting.front();
            bytes += m.head.size() + m.text.size();
            (m.generation == current ? batch : stale).push_back(std::move(m));
            waiting.pop_front();
        }
    }
    for (auto& m : stale) taken_by_page(m);  // outside the lock: it may send a channel's end
    return batch;
}

// A string member at least this long travels beside the batch's JSON text instead of inside it:
// the page then gets it as a string value of its own, not copied out of a larger text by its JSON
// parser, which halves the strings a body chunk leaves behind in the page.
constexpr size_t kDetachBytes = 1 << 10;

// A message text's last member when it is a long string that can travel on its own: all three
// view the text; `kept_head` and a closing brace make the text without that member.
struct Detached {
    std::string_view kept_head;  // up to the member (without a comma before it)
    std::string_view key, value;
};

// Only a member whose key and value hold no backslash qualifies: the value's characters are then
// exactly the string's, and neither holds a quote. Base64 body chunks always qualify.
std::optional<Detached> detachable(std::string_view text) {
    if (text.size() < kDetachBytes || !text.ends_with("\"}")) return std::nullopt;
    const size_t open = text.rfind('"', text.size() - 3);
    if (open == std::string_view::npos || open < 3 || text[open - 1] != ':' ||
        text[open - 2] != '"')
        return std::nullopt;
    const std::string_view value = text.substr(open + 1, text.size() - open - 3);
    const size_t key_open = text.rfind('"', open - 3);
    if (value.size() < kDetachBytes || key_open == std::string_view::npos || key_open == 0)
        return std::nullopt;
    const std::string_view key = text.substr(key_open + 1, open - key_open - 3);
    const char before = text[key_open - 1];
    if ((before != ',' && before != '{') || key.find('\\') != std::string_view::npos ||
        value.find('\\') != std::string_view::npos)
        return std::nullopt;
    return Detached{text.substr(0, before == ',' ? key_open - 1 : key_open), key, value};
}

// The batch for the page: "m", one JSON text of an array of the messages, written straight into
// the buffer the string value takes over; "s", the long strings taken out of them, by number. A
// message whose text lost its last member says so with "d" (the number) and "k" (the key).
GVariant* batch_arguments(const std::vector<Outgoing>& batch) {
    std::vector<std::optional<Detached>> detached;
    size_t size = 2 + batch.size();
    for (const auto& m : batch) {
        detached.push_back(m.head.empty() ? std::nullopt : detachable(m.text));
        size += m.head.size() + m.text.size() + 1 + 32;
    }
    char* out = static_cast<char*>(g_malloc(size + 1));
    char* at = out;
    auto put = [&at](std::string_view piece) { at = std::copy(piece.begin(), piece.end(), at); };
    GVariantBuilder strings;
    g_variant_builder_init(&strings, G_VARIANT_TYPE_VARDICT);
    int count = 0;
    put("[");
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i) put(",");
        put(batch[i].head);
        if (const auto& d = detached[i]) {
            const std::string number = std::to_string(count++);
            put(d->kept_head);
            put(R"(},"d":)");
            put(number);
            put(R"(,"k":")");
            put(d->key);
            put("\"");
            char* value = g_strndup(d->value.data(), d->value.size());
            g_variant_builder_add(&strings, "{sv}", number.c_str(), g_variant_new_take_string(value));
        } else {
            put(batch[i].text);
        }
        if (!batch[i].head.empty()) put("}");
    }
    put("]");
    *at = '\0';
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "m", g_variant_new_take_string(out));
    g_variant_dict_insert_value(&args, "s", g_variant_builder_end(&strings));
    return g_variant_dict_end(&args);
}

void flush_outgoing() {
    {
        std::lock_guard lk(rt->outbox.m);
        rt->outbox.flush_posted = false;
    }
    if (!rt->main_view) {
        drop_outgoing();
        return;
    }
    if (rt->batches_in_flight >= kBatchesInFlight) return;  // a finished batch flushes again
    auto batch = take_batch();
    if (batch.empty()) return;
    const uint64_t generation = rt->generation.load();
    const GVariantRef arguments = sink(batch_arguments(batch));
    // Kept until the page has run the batch: then their channels' backlogs shrink.
    auto* sent = new std::pair<uint64_t, std::vector<Outgoing>>(generation, std::move(batch));
    for (auto& m : sent->second) std::string().swap(m.text);
    ++rt->batches_in_flight;
    // The data travels as an argument, never as script text built from it.
    webkit_web_view_call_async_javascript_function(
        rt->main_view, "window.__QV_IPC__ && window.__QV_IPC__._receive(m, s)", -1, arguments.get(),
        nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<uint64_t, std::vector<Outgoing>>> done(
                static_cast<std::pair<uint64_t, std::vector<Outgoing>>*>(data));
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), result, nullptr)) {
                g_object_unref(v);
            }
            if (done->first == rt->generation.load() && rt->batches_in_flight > 0) {
                --rt->batches_in_flight;
            }
            for (auto& m : done->second) taken_by_page(m);
            request_flush();
        },
        sent);
    request_flush();  // room for another batch under way
}

// Safe from any thread. A channel message comes as its channel's `head` and the sender's text.
void send_to_page(uint64_t generation, std::string head, std::string text = {},
                  std::shared_ptr<ChannelState> channel = nullptr, size_t size = 0) {
    Outgoing item{generation, std::move(head), std::move(text), std::move(channel), size};
    if (!rt || rt->generation.load() != generation) {
        taken_by_page(item);
        return;
    }
    {
        std::lock_guard lk(rt->outbox.m);
        rt->outbox.waiting.push_back(std::move(item));
    }
    request_flush();
}

struct ChannelState : std::enable_shared_from_this<ChannelState> {
    ChannelState(uint32_t id, uint64_t generation) : id(id), generation(generation) {}

    uint32_t id;
    uint64_t generation;
    std::mutex m;
    uint32_t next = 0;
    // Bytes sent that the page has not run yet; a waiter for them to fall to `low`.
    size_t backlog = 0;
    size_t low = 0;
    std::function<void()> drained;

    bool send(std::string message) {
        if (!rt || rt->generation.load() != generation) return false;
        const size_t size = message.size();
        uint32_t index = 0;
        {
            std::lock_guard lk(m);
            backlog += size;
            index = next++;
        }
        // Outside the lock: on the main thread the message may be dropped (and released) at once.
        send_to_page(generation,
                     "{\"c\":" + std::to_string(id) + ",\"i\":" + std::to_string(index) + ",\"m\":",
                     std::move(message), shared_from_this(), size);
        return true;
    }

    size_t pending() {
        std::lock_guard lk(m);
        return backlog;
    }

    void when_drained(size_t below, std::function<void()> fn) {
        {
            std::lock_guard lk(m);
            const bool gone = !rt || rt->generation.load() != generation;
            if (backlog > below && !gone) {
                low = below;
                drained = std::move(fn);
                return;
            }
        }
        fn();
    }

    void release(size_t bytes) {
        std::function<void()> fn;
        {
            std::lock_guard lk(m);
            backlog -= std::min(backlog, bytes);
            if (drained && (backlog <= low || !rt || rt->generation.load() != generation)) {
                fn = std::move(drained);
                drained = nullptr;
            }
        }
        if (fn) fn();
    }

    ~ChannelState() {
        // Lets the page release the channel once everything before this marker was handed over.
        send_to_page(generation, {}, "{\"c\":" + std::to_string(id) + ",\"i\":" +
                                         std::to_string(next) + ",\"end\":true}");
    }
};

void taken_by_page(const Outgoing& message) {
    if (message.channel) message.channel->release(message.size);
}

Channel make_channel(uint64_t generation, uint32_t id) {
    auto state = std::make_shared<ChannelState>(id, generation);
    Channel channel;
    channel.id = id;
    channel.send_text = [state](std::string text) { return state->send(std::move(text)); };
    channel.backlog = [state] { return state->pending(); };
    channel.when_drained = [state](size_t low, std::function<void()> fn) {
        state->when_drained(low, std::move(fn));
    };
    return channel;
}

void answer(uint64_t generation, uint64_t call_id, bool ok, std::string json_text) {
    send_to_page(generation, "{\"r\":" + std::to_string(call_id) + ",\"ok\":" +
                                 (ok ? "true" : "false") + ",\"v\":",
                 std::move(json_text));
}

// ---- plugins --------------------------------------------------------------------------------

GtkWidget* window_for(const Json& args) {
    std::string label = "main";
    if (args.is_object() && args.contains("label") && args["label"].is_string()) {
        label = args["label"];
    }
    auto it = rt->windows.find(label);
    return it == rt->windows.end() ? nullptr : it->second;
}

using PluginQuery = Json (*)(GtkWidget* window);

Json size_json(int w, int h, int scale) { return Json{{"width", w * scale}, {"height", h * scale}}; }

Json window_query(std::string_view name, GtkWidget* win) {
    GtkWindow* w = GTK_WINDOW(win);
    GdkWindow* gdk = gtk_widget_get_window(win);
    const int scale = gtk_widget_get_scale_factor(win);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    if (name == "inner_size") {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
        GtkAllocation a;
        gtk_widget_get_allocation(child ? child : win, &a);
        return size_json(a.width, a.height, scale);
    }
    if (name == "outer_size") {
        int wd = 0, ht = 0;
        gtk_window_get_size(w, &wd, &ht);
        return size_json(wd, ht, scale);
    }
    if (name == "inner_position" || name == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return Json{{"x", x * scale}, {"y", y * scale}};
    }
    if (name == "scale_factor") return scale;
    if (name == "title") return gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    if (name == "is_maximized") return gtk_window_is_maximized(w) != 0;
    if (name == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (name == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (name == "is_focused") return gtk_window_is_active(w) != 0;
    if (name == "is_decorated") return gtk_window_get_decorated(w) != 0;
    if (name == "is_resizable") return gtk_window_get_resizable(w) != 0;
    if (name == "is_visible") return gtk_widget_get_visible(win) != 0;
    if (name == "is_always_on_top") return (state & GDK_WINDOW_STATE_ABOVE) != 0;
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable" ||
        name == "is_enabled")
        return true;
    return Json();  // not reached for granted names handled below
}

const std::set<std::string_view> kWindowQueries = {
    "inner_size",    "outer_size",    "inner_position", "outer_position", "scale_factor",
    "title",         "is_maximized",  "is_minimized",   "is_fullscreen",  "is_focused",
    "is_decorated",  "is_resizable",  "is_visible",     "is_always_on_top", "is_maximizable",
    "is_minimizable", "is_closable",  "is_enabled"};

void handle_plugin(CommandCall& call) {
    const std::string& cmd = call.name();
    if (auto refusal = check_permission(rt->ctx.grant, cmd, "main", true)) {
        call.reject(*refusal);
        return;
    }
    const auto bar = cmd.find('|');
    const std::string_view plugin = std::string_view(cmd).substr(7, bar - 7);  // after "plugin:"
    const std::string_view name = std::string_view(cmd).substr(bar + 1);

    if (plugin == "opener" && name == "open_url") {
        auto url = call.string_arg("url");
        if (!url) return;
        if (!opener_allows(rt->ctx.grant, *url)) {
            call.reject("Not allowed to open url " + *url);
            return;
        }
        UrlOpener opener;
        {
            std::lock_guard lk(opener_mutex);
            opener = url_opener;
        }
        if (!opener) {
            auto opened = launch_default_handler(*url);
            if (opened) call.resolve(Json());
            else call.reject(opened.error());
            return;
        }
        // The opener may wait for a helper program: never on the main thread.
        auto owned = std::make_shared<CommandCall>(call);
        spawn([owned, opener, url = *url](std::stop_token) {
            auto opened = opener(url);
            if (opened) owned->resolve(Json());
            else owned->reject(opened.error());
        });
        return;
    }
    if (plugin == "window" && (kWindowQueries.contains(name) || name == "get_all_windows")) {
        if (name == "get_all_windows") {
            Json all = Json::array();
            for (auto& [label, _] : rt->windows) all.push_back(label);
            call.resolve(all);
            return;
        }
        GtkWidget* win = window_for(call.args());
        if (!win) {
            call.reject("window not found");
            return;
        }
        call.resolve(window_query(name, win));
        return;
    }
    if (plugin == "app") {
        const Json answers = {{"name", rt->ctx.product_name},
                              {"identifier", rt->ctx.identifier},
                              {"version", rt->ctx.version},
                              {"framework_version", rt->ctx.version},
                              {"bundle_type", nullptr},
                              {"supports_multiple_windows", true}};
        if (answers.contains(name)) {
            call.resolve(answers[std::string(name)]);
            return;
        }
    }
    if (plugin == "webview" && name == "get_all_webviews") {
        Json all = Json::array();
        for (auto& [label, _] : rt->windows) all.push_back(label);
        call.resolve(all);
        return;
    }
    call.reject("plugin command " + cmd + " is not supported by this application");
}

// ---- the bridge -----------------------------------------------------------------------------

bool is_own_page(std::string_view uri) { return is_page_address(rt->ctx, uri); }

bool page_is_ours(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_own_page(uri);
}

// Empty when no random bytes could be had: then no call is answered at all.
std::string fresh_secret() {
    unsigned char bytes[kSecretBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    return to_hex(bytes, sizeof bytes);
}

// Hands the page load's secret to the first one who asks: the bridge, which asks at document
// start in the top frame, before any script of the page runs or any subframe exists. Whoever
// asks after it gets null.
gboolean on_secret_request(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
    const bool give = !rt->secret_taken && rt->main_view && page_is_ours(rt->main_view) &&
                      !rt->page_secret.empty();
    rt->secret_taken = true;
    JSCContext* context = jsc_value_get_context(value);
    GRef<JSCValue> answer =
        GRef<JSCValue>::adopt(give ? jsc_value_new_string(context, rt->page_secret.c_str())
                                   : jsc_value_new_null(context));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// Takes the page load's secret off the end of a call's text; false when it is not there, and
// then the call came from somewhere other than our bridge (a subframe, say) and gets no answer.
bool take_page_secret(std::string& text) {
    const std::string& secret = rt->page_secret;
    if (secret.empty() || text.size() < secret.size()) return false;
    const char* tail = text.data() + text.size() - secret.size();
    if (CRYPTO_memcmp(tail, secret.data(), secret.size()) != 0) return false;
    text.resize(text.size() - secret.size());
    return true;
}

// The id of a call whose text could not be read, when its prefix still gives it away.
std::optional<uint64_t> leading_call_id(std::string_view text) {
    constexpr std::string_view prefix = "{\"id\":";
    if (!text.starts_with(prefix)) return std::nullopt;
    uint64_t id = 0;
    auto* first = text.data() + prefix.size();
    auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), id);
    if (ec != std::errc() || ptr == first) return std::nullopt;
    return id;
}

// A message from the page once read: the parsed value, or why it could not be read together
// with the call id that its text still gives away.
struct ReadMessage {
    std::expected<Json, std::string> message;
    std::optional<uint64_t> leading_id;
};

// Safe from any thread.
ReadMessage read_message(std::string_view text) {
    return ReadMessage{parse_json_strict(text, 128), leading_call_id(text)};
}

// The same for a text that came in pieces: its long strings move into the message as they are.
ReadMessage read_message(JsonPieces text) {
    auto leading_id = leading_call_id(text.rest());
    return ReadMessage{parse_json_strict(std::move(text), 128), leading_id};
}

// Hands one read message to the handler as a command call (main thread).
void handle_call(uint64_t generation, ReadMessage read) {
    Json* message = read.message ? &*read.message : nullptr;
    std::optional<uint64_t> id;
    if (message && message->is_object()) {
        auto it = message->find("id");
        if (it != message->end() && it->is_number_unsigned()) id = it->get<uint64_t>();
    }
    if (!id) {
        // Without an id nobody waits for an answer; else the call gets one.
        if (read.leading_id) {
            answer(generation, *read.leading_id, false,
                   to_compact(Json("invalid message: " + (message ? std::string("not a command call")
                                                                  : read.message.error()))));
        }
        return;
    }
    auto cmd = message->find("cmd");
    if (cmd == message->end() || !cmd->is_string()) {
        answer(generation, *id, false, to_compact(Json("invalid message: missing command name")));
        return;
    }
    auto args_it = message->find("args");
    Json args = args_it != message->end() ? std::move(*args_it) : Json::object();
    CommandCall call(
        cmd->get<std::string>(), std::move(args),
        [generation, id = *id](std::string v) { answer(generation, id, true, std::move(v)); },
        [generation, id = *id](std::string v) { answer(generation, id, false, std::move(v)); },
        [generation](uint32_t channel) { return make_channel(generation, channel); });
    if (call.name().starts_with("plugin:") && call.name().find('|') != std::string::npos) {
        handle_plugin(call);
        return;
    }
    CommandCall fallback = call.without_args();  // shares the answered-once flag
    if (!rt->handler || !rt->handler(std::move(call))) {
        fallback.reject("Command " + fallback.name() + " not found");
    }
}

// One message from the page waiting for its turn: calls reach the handler in the order the page
// sent them, also while a large one before them is still being read on a worker.
struct Incoming {
    explicit Incoming(uint64_t generation) : generation(generation) {}
    uint64_t generation;
    std::optional<ReadMessage> read;
};

void dispatch_incoming() {
    if (rt->dispatching) return;  // a handler ran a nested loop: the outer turn carries on
    rt->dispatching = true;
    while (!rt->incoming.empty() && rt->incoming.front()->read) {
        auto next = std::move(rt->incoming.front());
        rt->incoming.pop_front();
        // A call of a page that is gone gets no answer: nobody waits for it.
        if (next->generation == rt->generation.load()) {
            handle_call(next->generation, std::move(*next->read));
        }
    }
    rt->dispatching = false;
}

// From this size on a message is read on a worker.
constexpr size_t kReadOnWorkerBytes = 64 << 10;

// Reads a message (`read` does, once) and hands it to the handler in its turn: at once, or on a
// worker when its text is long.
void read_in_turn(bool on_worker, std::function<ReadMessage()> read) {
    auto incoming = std::make_shared<Incoming>(rt->generation.load());
    rt->incoming.push_back(incoming);
    if (!on_worker) {
        incoming->read = read();
        dispatch_incoming();
        return;
    }
    spawn([incoming, read = std::move(read)](std::stop_token) {
        auto message = std::make_shared<ReadMessage>(read());
        post_to_main([incoming, message] {
            incoming->read = std::move(*message);
            dispatch_incoming();
        });
    });
}

void read_in_turn(std::string text) {
    const bool long_text = text.size() >= kReadOnWorkerBytes;
    auto owned = std::make_shared<std::string>(std::move(text));
    read_in_turn(long_text, [owned] { return read_message(std::exchange(*owned, {})); });
}

// The long strings of a large call were kept apart as it came: what is left to read is short.
void read_in_turn(JsonPieces text) {
    const bool long_text = text.rest().size() >= kReadOnWorkerBytes;
    auto owned = std::make_shared<JsonPieces>(std::move(text));
    read_in_turn(long_text, [owned] { return read_message(std::exchange(*owned, {})); });
}

// The text of a message from our own page in the main view, converted on this thread; nothing
// for anything else. Only that page may call commands: a preview shows a remote page and would
// otherwise get the server key attached through the proxy.
std::optional<std::string> message_text(JSCValue* value) {
    if (!rt->main_view || !page_is_ours(rt->main_view) || !jsc_value_is_string(value)) {
        return std::nullopt;
    }
    const GCharsRef text(jsc_value_to_string(value));
    return std::string(text ? text.get() : "");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    auto text = message_text(webkit_javascript_result_get_js_value(result));
    if (text && take_page_secret(*text)) read_in_turn(std::move(*text));
}

// A large call comes as pieces of its text, each sent once the previous one was answered, so
// converting them never holds this thread for long: "#", the whole text's length, ":" and the
// first piece; "+" and a piece; "." and the last one. Each piece joins the call's text as it
// comes and is freed at once.
gboolean on_script_piece(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                         gpointer) {
    auto text = message_text(value);
    if (!text || !take_page_secret(*text) || text->empty()) return FALSE;
    const char mark = text->front();
    if (mark != '#' && mark != '+' && mark != '.') return FALSE;
    if (rt->pieces_generation != rt->generation.load() || mark == '#') rt->pieces = {};
    rt->pieces_generation = rt->generation.load();
    std::string_view piece = std::string_view(*text).substr(1);
    if (mark == '#') {
        size_t length = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), length);
        if (ec != std::errc() || end == piece.data() + piece.size() || *end != ':') return FALSE;
        rt->pieces.expect(length);
        piece.remove_prefix(static_cast<size_t>(end + 1 - piece.data()));
    }
    rt->pieces.append(piece);
    text.reset();
    if (mark == '.') read_in_turn(std::exchange(rt->pieces, {}));
    return FALSE;  // answered with undefined: the page sends the next piece
}

// The main view's page was replaced or its process died: what was on its way to or from it goes,
// and the next page's bridge gets a secret of its own.
void page_gone() {
    rt->generation.fetch_add(1);
    drop_outgoing();
    rt->incoming.clear();  // a message still being read is dropped when its reading ends
    rt->pieces = {};
    rt->page_secret = fresh_secret();
    rt->secret_taken = false;
}

// ---- navigation -----------------------------------------------------------------------------

// The address a navigation decision is about, or nullptr for other decisions (responses, new
// windows, which the view's defaults and its "create" handler already settle).
const char* navigation_target(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return nullptr;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean refuse(WebKitPolicyDecision* decision) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Empty documents a frame of our page may show; they load nothing.
constexpr std::string_view kEmptyDocuments[] = {"about:blank", "about:srcdoc"};

bool may_show_in_main_view(std::string_view uri) {
    return is_own_page(uri) || std::find(std::begin(kEmptyDocuments), std::end(kEmptyDocuments),
                                         uri) != std::end(kEmptyDocuments);
}

// The main view shows our own page and nothing else: a link or file dropped on the window, a
// form post, a location change or a redirect to anywhere else is refused before any request goes
// out, so the UI can never be replaced. Links meant to leave go to the user's browser through the
// opener script instead. The toolkit does not say which frame navigates, so frames are held to
// the same addresses, which the content policy allows them anyway.
gboolean on_main_view_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer) {
    const char* target = navigation_target(decision, type);
    if (!target || may_show_in_main_view(target)) return FALSE;
    return refuse(decision);
}

void load_own_page(WebKitWebView* view) {
    const std::string url = std::string(kPageOrigin) + "/" + rt->ctx.main_window.url;
    webkit_web_view_load_uri(view, url.c_str());
}

// Anything but our page that made it to the top (a dropped "about:blank", one of the page's own
// files) would leave the window without its UI: the page is loaded again.
void keep_own_page(WebKitWebView* view) {
    if (!page_is_ours(view)) load_own_page(view);
}

// A preview shows a sandbox's page, which must not load our UI into the window and dress it up
// as ours.
gboolean on_preview_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer) {
    const char* target = navigation_target(decision, type);
    if (!target) return FALSE;
    const std::string own_scheme = std::string(kAssetScheme) + ":";
    if (g_ascii_strncasecmp(target, own_scheme.c_str(), own_scheme.size()) != 0) return FALSE;
    return refuse(decision);
}

// ---- views whose page process ended ---------------------------------------------------------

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

constexpr const char* kViewStateKey = "qv-view-state";

void attach_state(WebKitWebView* view, std::string label, bool main) {
    auto* state = new std::shared_ptr<ViewState>(std::make_shared<ViewState>());
    (*state)->label = std::move(label);
    (*state)->main = main;
    g_object_set_data_full(G_OBJECT(view), kViewStateKey, state,
                           [](gpointer p) { delete static_cast<std::shared_ptr<ViewState>*>(p); });
}

std::shared_ptr<ViewState> state_of(WebKitWebView* view) {
    auto* state =
        static_cast<std::shared_ptr<ViewState>*>(g_object_get_data(G_OBJECT(view), kViewStateKey));
    return state ? *state : nullptr;
}

// A page whose process ends this often within the span is not loaded again: it would only end
// once more.
constexpr size_t kEndsBeforeGivingUp = 3;
constexpr gint64 kEndsSpanUs = 60 * G_USEC_PER_SEC;

constexpr const char* kMainStoppedText =
    "The page stopped working and could not be restored. Close this window and start Quarnvale "
    "Desktop again.";
constexpr const char* kPreviewStoppedText =
    "The page stopped working and could not be restored. Close this window and open the preview "
    "again.";

// Puts a plain message where the view was: the toolkit draws it, so it shows whatever keeps the
// page's process from running.
void say_page_stopped(WebKitWebView* view) {
    GtkWidget* window = gtk_widget_get_parent(GTK_WIDGET(view));
    if (!window) return;  // closed meanwhile
    const bool main = view == rt->main_view;
    if (main) {
        rt->main_view = nullptr;
        page_gone();
    }
    // Taken out of the window but kept: the engine may still be finishing with it.
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
    GtkWidget* label = gtk_label_new(main ? kMainStoppedText : kPreviewStoppedText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    g_object_set(label, "margin", 32, nullptr);
    if (main && rt->ctx.main_window.has_background) {
        // Light text on the window's own dark colour.
        GRef<GtkCssProvider> provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), "label { color: #FFFFFF; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(label),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_show(label);
}

// A page's process ended (it crashed, went over its memory limit or was killed): the page is
// loaded again in a new one, and the main view's page starts over and finds the server running.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    if (view == rt->main_view) page_gone();
    auto state = state_of(view);
    if (!state) return;
    const gint64 now = g_get_monotonic_time();
    state->ended.push_back(now);
    while (now - state->ended.front() > kEndsSpanUs) state->ended.pop_front();
    const bool give_up = state->ended.size() >= kEndsBeforeGivingUp;
    // From the loop, not inside the view's own signal.
    post_to_main([held = GRef<WebKitWebView>::ref(view), give_up] {
        WebKitWebView* v = held.get();
        if (!gtk_widget_get_parent(GTK_WIDGET(v))) return;  // its window was closed
        if (give_up) {
            say_page_stopped(v);
        } else if (v == rt->main_view) {
            load_own_page(v);
        } else {
            webkit_web_view_reload(v);
        }
    });
}

// ---- downloads ------------------------------------------------------------------------------

SaveAsker save_asker;  // main thread only; empty: the toolkit's save dialog

// Where the save dialog starts: the user's download folder when it exists, else the home folder.
std::string download_folder() {
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
    return g_get_home_dir();
}

constexpr const char* kDialogAnswerKey = "qv-save-answer";

// Answers the question a dialog was showing, once, and closes the dialog.
void finish_dialog(GtkFileChooserNative* dialog, std::optional<std::string> path) {
    std::unique_ptr<SaveAnswer> answer(
        static_cast<SaveAnswer*>(g_object_steal_data(G_OBJECT(dialog), kDialogAnswerKey)));
    if (!answer) return;
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    (*answer)(std::move(path));
    g_object_unref(dialog);  // the reference from its creation
}

// The toolkit's save dialog (the desktop's own where it offers one), beside the preview the
// download came from. It is not modal, so the rest of the program stays usable; closing the
// preview closes it and saves nothing.
void ask_with_dialog(const SaveQuestion& question, SaveAnswer answer) {
    auto it = rt->windows.find(question.window);
    if (it == rt->windows.end()) {
        answer(std::nullopt);
        return;
    }
    GtkWindow* parent = GTK_WINDOW(it->second);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, question.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, question.name.c_str());
    g_object_set_data(G_OBJECT(dialog), kDialogAnswerKey, new SaveAnswer(std::move(answer)));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT) {
                const GCharsRef file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                if (file) path = file.get();
            }
            finish_dialog(GTK_FILE_CHOOSER_NATIVE(d), std::move(path));
        }),
        nullptr);
    g_signal_connect_object(parent, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                                finish_dialog(GTK_FILE_CHOOSER_NATIVE(d), std::nullopt);
                            }),
                            dialog, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A preview's page wants to save a file (a download link, or an answer meant to be saved): the
// user says where, or nothing is written. One question per preview at a time, so a page cannot
// pile dialogs up on the user; what it starts meanwhile is dropped.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto state = view ? state_of(view) : nullptr;
    if (!state || state->main || state->asking) {
        webkit_download_cancel(download);
        return TRUE;
    }
    state->asking = GRef<WebKitDownload>::ref(download);
    const SaveQuestion question{state->label, download_folder(),
                                safe_download_name(suggested ? suggested : "")};
    auto answered = std::make_shared<bool>(false);
    SaveAnswer answer = [weak = std::weak_ptr<ViewState>(state),
                         held = GRef<WebKitDownload>::ref(download),
                         answered](std::optional<std::string> path) {
        if (std::exchange(*answered, true)) return;
        if (auto s = weak.lock()) s->asking = {};
        if (!path || !g_path_is_absolute(path->c_str())) {
            webkit_download_cancel(held.get());
            return;
        }
        // The dialog asked before it let an existing file be chosen.
        webkit_download_set_allow_overwrite(held.get(), TRUE);
        webkit_download_set_destination(held.get(), path->c_str());
    };
    // The download waits until it has a destination or is cancelled.
    if (save_asker) {
        save_asker(question, std::move(answer));
    } else {
        ask_with_dialog(question, std::move(answer));
    }
    return TRUE;
}

// Only a preview's downloads go on, to the user's question; the main view shows our own page,
// which has nothing to save, and whatever else starts one is cancelled at once.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto state = view ? state_of(view) : nullptr;
    if (!state || state->main) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// ---- the asset scheme -------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    // Only the main view is served: a preview's page gets nothing of ours, not even in a frame.
    const bool main_view =
        rt->main_view && webkit_uri_scheme_request_get_web_view(request) == rt->main_view;
    const bool local = main_view && parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    std::optional<ServedAsset> asset;
    if (local) asset = resolve_asset(rt->ctx, path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = asset->bytes.size();
    auto* copy = new std::string(std::move(asset->bytes));
    // The stream takes a reference of its own to the bytes; ours is released here, so the asset's
    // copy goes once the stream has been read.
    const GBytesRef bytes(g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
    GRef<GInputStream> stream =
        GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- windows ------------------------------------------------------------------------------

void register_label(const std::string& label, GtkWidget* window) {
    rt->windows[label] = window;
    {
        std::lock_guard lk(labels_mutex);
        labels.insert(label);
    }
    auto* owned = new std::string(label);
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* l = static_cast<std::string*>(data);
            rt->windows.erase(*l);
            std::lock_guard lk(labels_mutex);
            labels.erase(*l);
        }),
        owned, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
        GConnectFlags(0));
}

WebKitWebView* new_view(WebKitUserContentManager* content) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", rt->web_context,
                                        "user-content-manager", content, nullptr));
}

void create_main_window() {
    const WindowConfig& cfg = rt->ctx.main_window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
    if (cfg.min_width > 0 || cfg.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = cfg.min_width;
        hints.min_height = cfg.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (rt->ctx.icon_rgba.size() == 32 * 32 * 4) {
        GRef<GdkPixbuf> icon = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            reinterpret_cast<const guchar*>(rt->ctx.icon_rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
            32, 32, 32 * 4, nullptr, nullptr));
        gtk_window_set_icon(GTK_WINDOW(window), icon.get());
    }

    GRef<WebKitUserContentManager> content =
        GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (auto script : {embedded::bridge_js, embedded::opener_js}) {
        std::string source(script);
        WebKitUserScript* us = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), us);
        webkit_user_script_unref(us);
    }
    g_signal_connect(content.get(), "script-message-received::qvipc", G_CALLBACK(on_script_message),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content.get(), kHandlerName);
    g_signal_connect(content.get(), "script-message-with-reply-received::qvsecret",
                     G_CALLBACK(on_secret_request), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content.get(), kSecretHandlerName, nullptr);
    g_signal_connect(content.get(), "script-message-with-reply-received::qvipcpiece",
                     G_CALLBACK(on_script_piece), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           kPieceHandlerName, nullptr);

    WebKitWebView* view = new_view(content.get());
    // A page restored from the back-forward cache runs no user script again, so its bridge would
    // hold an earlier load's secret: every load of the main view starts afresh.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
    if (cfg.has_background) {
        GdkRGBA rgba{cfg.background[0] / 255.0, cfg.background[1] / 255.0,
                     cfg.background[2] / 255.0, cfg.background[3] / 255.0};
        webkit_web_view_set_background_color(view, &rgba);
        char css[96];
        std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }",
                      cfg.background[0], cfg.background[1], cfg.background[2]);
        GRef<GtkCssProvider> provider = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) page_gone();
                         if (event == WEBKIT_LOAD_FINISHED) keep_own_page(view);
                     }),
                     nullptr);
    attach_state(view, cfg.label, true);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_main_view_policy), nullptr);
    // No pop-up windows from the page; its external links go through the URL opener.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         rt->main_view = nullptr;
                         rt->main_window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    rt->main_window = window;
    rt->main_view = view;
    register_label(cfg.label, window);

    const std::string url = std::string(kPageOrigin) + "/" + cfg.url;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

// The page's languages from the locale environment, as language tags. "C" and "POSIX" are no
// language: with them the page's date and number formatting would throw, so English stands in.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> tags;
    for (const char* const* name = g_get_language_names(); *name; ++name) {
        std::string tag(*name);
        if (tag == "C" || tag == "POSIX" || tag.find('.') != std::string::npos ||
            tag.find('@') != std::string::npos) {
            continue;
        }
        std::replace(tag.begin(), tag.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    }
    if (tags.empty()) tags.push_back("en-US");
    return tags;
}

gboolean on_end_signal(gpointer) {
    if (rt->main_window) {
        gtk_widget_destroy(rt->main_window);  // its destroy handler quits
    } else {
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;  // a second signal while we exit changes nothing
}

std::expected<void, std::string> open_window_on_main(const WindowSpec& request) {
    if (!rt) return std::unexpected(std::string("the application is not running"));
    if (rt->windows.contains(request.label)) {
        return std::unexpected("a webview with label `" + request.label + "` already exists");
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
    if (request.width > 0 && request.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(window), request.width, request.height);
    }
    // A content manager without the bridge's handler: the page cannot reach any command.
    GRef<WebKitUserContentManager> content =
        GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitWebView* view = new_view(content.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_preview_policy), nullptr);
    attach_state(view, request.label, false);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    register_label(request.label, window);
    webkit_web_view_load_uri(view, request.url.c_str());
    gtk_widget_show_all(window);
    return {};
}

}  // namespace

std::expected<void, std::string> open_window(const WindowSpec& request) {
    if (on_main_thread()) return open_window_on_main(request);
    auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto result = done->get_future();
    post_to_main([request, done] { done->set_value(open_window_on_main(request)); });
    return result.get();
}

void set_save_asker(SaveAsker asker) { save_asker = std::move(asker); }

void set_url_opener(UrlOpener opener) {
    std::lock_guard lk(opener_mutex);
    url_opener = std::move(opener);
}

void evaluate_in_page(const std::string& script,
                      std::function<void(std::expected<std::string, std::string>)> done) {
    using Done = std::function<void(std::expected<std::string, std::string>)>;
    if (!rt || !rt->main_view) {
        done(std::unexpected(std::string("no page")));
        return;
    }
    webkit_web_view_evaluate_javascript(
        rt->main_view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> cb(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                std::string text = error ? error->message : "evaluation failed";
                g_clear_error(&error);
                (*cb)(std::unexpected(text));
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            std::string text = json ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*cb)(text);
        },
        new Done(std::move(done)));
}

void snapshot_page(const std::string& png_path, std::function<void(bool)> done) {
    using Done = std::pair<std::string, std::function<void(bool)>>;
    if (!rt || !rt->main_view) {
        done(false);
        return;
    }
    webkit_web_view_get_snapshot(
        rt->main_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> cb(static_cast<Done*>(data));
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            bool ok = surface &&
                      cairo_surface_write_to_png(surface, cb->first.c_str()) == CAIRO_STATUS_SUCCESS;
            if (surface) cairo_surface_destroy(surface);
            cb->second(ok);
        },
        new Done(png_path, std::move(done)));
}

bool window_label_in_use(const std::string& label) {
    std::lock_guard lk(labels_mutex);
    return labels.contains(label);
}

namespace {

// Makes one of the engine's storage directories private to the user. One an earlier run left
// with the umask's mode is closed too; a symbolic link is the user's own choice and stays.
void make_private_web_dir(const std::filesystem::path& dir) {
    if (auto made = ensure_private_dir(dir); !made) {
        g_warning("web data directory %s: %s", dir.c_str(), made.error().message().c_str());
        return;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
        ::chmod(dir.c_str(), 0700);
    }
}

// The engine keeps the pages' storage and its cache in directories named after the program
// under the user's data and cache directories, and would make them with whatever mode the umask
// leaves (0777 under umask 000). We make those very directories first, private, and hand the
// engine their paths, so both always agree.
WebKitWebContext* new_web_context() {
    const char* name = g_get_prgname() ? g_get_prgname() : "quarnvale-desktop";
    const auto data = std::filesystem::path(g_get_user_data_dir()) / name;
    const auto cache = std::filesystem::path(g_get_user_cache_dir()) / name;
    make_private_web_dir(data);
    make_private_web_dir(cache);
    auto manager = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    return webkit_web_context_new_with_website_data_manager(manager.get());
}

}  // namespace

std::expected<void, std::string> run_application(AppContext ctx, CommandHandler handler,
                                                 std::function<void(RunEvent)> on_event) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("failed to initialize GTK (no display could be opened)"));
    }
    rt = new Runtime{};  // lives until the process ends
    rt->ctx = std::move(ctx);
    rt->handler = std::move(handler);
    rt->on_event = std::move(on_event);
    rt->web_context = new_web_context();  // lives until the process ends
    const auto languages = preferred_languages();
    std::vector<const char*> language_ptrs;
    for (auto& l : languages) language_ptrs.push_back(l.c_str());
    language_ptrs.push_back(nullptr);
    webkit_web_context_set_preferred_languages(rt->web_context, language_ptrs.data());
    webkit_web_context_register_uri_scheme(rt->web_context, kAssetScheme, on_scheme_request,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(rt->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    g_signal_connect(rt->web_context, "download-started", G_CALLBACK(on_download_started), nullptr);

    create_main_window();
    // A request to end the program takes the same way out as closing the main window, so the
    // exit event runs and the server we started is stopped. The handlers run on the main loop.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, nullptr);
    if (rt->on_event) rt->on_event(RunEvent::Ready);
    gtk_main();
    if (rt->on_event) rt->on_event(RunEvent::Exit);
    return {};
}

}  // namespace qv
