// The page bridge: messages down to the page (the outbox and its batches), channels, calls up from
// the page in their order, the pieces of a large call, and forgetting all of it when the page goes.
#include <charconv>

#include "base/runtime.h"
#include "webview/internal.h"

namespace qv::webview {

namespace {

void taken_by_page(const Outgoing& message);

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
            g_variant_builder_add(&strings, "{sv}", number.c_str(),
                                  g_variant_new_take_string(value));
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

}  // namespace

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
        send_to_page(
            generation, {},
            "{\"c\":" + std::to_string(id) + ",\"i\":" + std::to_string(next) + ",\"end\":true}");
    }
};

namespace {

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
    send_to_page(
        generation,
        "{\"r\":" + std::to_string(call_id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"v\":",
        std::move(json_text));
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
            answer(
                generation, *read.leading_id, false,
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

}  // namespace

// One message from the page waiting for its turn: calls reach the handler in the order the page
// sent them, also while a large one before them is still being read on a worker.
struct Incoming {
    explicit Incoming(uint64_t generation) : generation(generation) {}
    uint64_t generation;
    std::optional<ReadMessage> read;
};

namespace {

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

}  // namespace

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

}  // namespace qv::webview
