#include "host/credentials.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "host/guest.h"

namespace qv {

namespace {

constexpr size_t kMaxDepth = 127;

// Reads the credentials as the parser streams them, so a duplicate member is seen (a DOM keeps
// only one of the two) and a deeply nested document costs no recursion.
struct CredentialsReader : nlohmann::json_sax<nlohmann::json> {
    enum class Top { Unknown, Object, Array };
    Top top = Top::Unknown;
    size_t depth = 0;
    bool bad = false;
    std::string pending_key;  // member of the top object whose value comes next
    std::optional<std::string> url_value, key_value;
    size_t array_items = 0;

    bool fail() {
        bad = true;
        return false;
    }
    // A scalar value at the top level's direct child position.
    bool value(const char* kind, const std::string* text) {
        if (depth == 0) return fail();  // a bare scalar document
        if (depth != 1) return true;
        if (top == Top::Array) {
            if (!text || array_items >= 2) return fail();
            (array_items++ == 0 ? url_value : key_value) = *text;
            return true;
        }
        (void)kind;
        if (pending_key == "url" || pending_key == "key") {
            if (!text) return fail();
            auto& slot = pending_key == "url" ? url_value : key_value;
            if (slot) return fail();
            slot = *text;
        }
        pending_key.clear();
        return true;
    }
    bool open(Top kind) {
        if (depth == 0)
            top = kind;
        else if (depth == 1) {
            // a member or item that is a container
            if (top == Top::Array) return fail();
            if (pending_key == "url" || pending_key == "key") return fail();
            pending_key.clear();
        }
        if (++depth > kMaxDepth) return fail();
        return true;
    }

    bool null() override { return value("null", nullptr); }
    bool boolean(bool) override { return value("bool", nullptr); }
    bool number_integer(number_integer_t) override { return value("number", nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value("number", nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value("number", nullptr); }
    bool string(string_t& s) override { return value("string", &s); }
    bool binary(binary_t&) override { return fail(); }
    bool start_object(std::size_t) override { return open(Top::Object); }
    bool key(string_t& k) override {
        if (depth == 1) {
            if ((k == "url" && url_value) || (k == "key" && key_value)) return fail();
            pending_key = k;
        }
        return true;
    }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return open(Top::Array); }
    bool end_array() override {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }
};

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<Connection> parse_connection(std::string_view text) {
    if (text.empty() || text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    CredentialsReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                       nlohmann::json::input_format_t::json, true);
    } catch (...) {
        return std::nullopt;
    }
    if (!ok || reader.bad || !reader.url_value || !reader.key_value) return std::nullopt;
    if (reader.top == CredentialsReader::Top::Array && reader.array_items != 2) return std::nullopt;
    return Connection{std::move(*reader.url_value), std::move(*reader.key_value)};
}

std::optional<Connection> read_saved_credentials(const Layer& layer, const Pins& pins,
                                                 std::stop_token st,
                                                 std::optional<std::chrono::milliseconds> limit) {
    auto out = run_guest_command(layer, pins, "reading the saved credentials", kCredentialsScript,
                                 std::move(st), limit);
    if (!out) return std::nullopt;
    return parse_connection(trim_unicode(*out));
}

namespace {

// How many redirects the probe follows, as a client does by default.
constexpr int kProbeRedirects = 10;

// The key goes along only to a /v1/ path of the server's own origin: below the server's path or
// at the origin's root (a readiness route may redirect from the one to the other). Any other
// target gets the request without it, as api_fetch never hands the key beyond /v1/ either.
bool may_carry_key(const Url& server, const Url& target) {
    if (!same_origin(server, target)) return false;
    std::string base = server.pathname();
    while (base.ends_with('/')) base.pop_back();
    const std::string path = target.pathname();
    return path.starts_with("/v1/") || path.starts_with(base + "/v1/");
}

// The status and location of the answer to one GET, redirects not followed; none on a failure.
struct ProbeAnswer {
    uint16_t status = 0;
    std::optional<std::string> location;
};

std::optional<ProbeAnswer> probe_once(HttpClient& http, const std::string& url,
                                      const std::string* key, const std::stop_token& st,
                                      std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    if (key) request.headers = {{"authorization", "Bearer " + *key}};
    request.options.timeout_ms = std::max<long>(1, static_cast<long>(timeout.count()));

    // Only the head matters: the transfer ends there, so a streamed body costs nothing.
    struct Shared {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<ProbeAnswer> answer;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](std::optional<ProbeAnswer> answer) {
        std::lock_guard lk(shared->m);
        if (!shared->finished) shared->answer = std::move(answer);
        shared->finished = true;
        shared->cv.notify_all();
    };
    HttpCallbacks callbacks;
    callbacks.on_head = [finish](const HttpHead& head) {
        ProbeAnswer answer{head.status, std::nullopt};
        for (const auto& [name, value] : head.headers) {
            if (name == "location") {
                answer.location = value;
                break;
            }
        }
        finish(std::move(answer));
    };
    callbacks.on_body = [](std::string_view) { return false; };
    callbacks.on_end = [finish] { finish(std::nullopt); };
    callbacks.on_error = [finish](const HttpError&) { finish(std::nullopt); };
    HttpTransfer transfer = http.submit(std::move(request), std::move(callbacks));
    std::optional<ProbeAnswer> answer;
    {
        std::unique_lock lk(shared->m);
        shared->cv.wait(lk, st, [&] { return shared->finished; });
        answer = shared->answer;
    }
    transfer.abort();
    return answer;
}

}  // namespace

bool probe_server(const Connection& connection, std::stop_token st,
                  std::chrono::milliseconds timeout) {
    if (has_line_break(connection.url) || has_line_break(connection.key)) return false;
    std::string url = connection.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    const auto server = parse_url(url);
    if (!server) return false;  // the request could not be built either
    auto client = HttpClient::create();
    if (!client) return false;
    HttpClient& http = **client;

    // Redirects are followed here rather than by the HTTP client, which would keep the key on
    // every path of the same host.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string target = url + "/v1/project";
    bool keyed = true;
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || st.stop_requested()) return false;
        const auto answer = probe_once(http, target, keyed ? &connection.key : nullptr, st, left);
        if (!answer) return false;
        if (answer->status >= 300 && answer->status <= 399 && answer->location) {
            if (redirects == kProbeRedirects) return false;
            const auto from = parse_url(target);
            if (!from) return false;
            const auto next = parse_url(*answer->location, &*from);
            if (!next || (next->scheme != "http" && next->scheme != "https")) return false;
            // Once dropped, the key stays behind: the rest of the way is another server's choice.
            keyed = keyed && may_carry_key(*server, *next);
            target = next->href();
            continue;
        }
        return answer->status >= 200 && answer->status <= 299;
    }
}

}  // namespace qv
