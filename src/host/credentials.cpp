#include "host/credentials.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json.h"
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

bool probe_server(HttpClient& http, const Connection& connection, std::stop_token st,
                  std::chrono::milliseconds timeout) {
    if (has_line_break(connection.url) || has_line_break(connection.key)) return false;
    std::string url = connection.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    HttpRequest request;
    request.url = url + "/v1/project";
    request.headers = {{"authorization", "Bearer " + connection.key}};
    request.options.timeout_ms = static_cast<long>(timeout.count());
    // A client's usual defaults: a readiness route behind a redirect still answers.
    request.options.follow_redirects = true;
    request.options.max_redirects = 10;

    // Only the status matters: the transfer ends at the head, so a streamed body costs nothing.
    struct Shared {
        std::mutex m;
        std::condition_variable_any cv;
        std::optional<uint16_t> status;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    auto finish = [shared](std::optional<uint16_t> status) {
        std::lock_guard lk(shared->m);
        if (!shared->finished) shared->status = status;
        shared->finished = true;
        shared->cv.notify_all();
    };
    HttpCallbacks callbacks;
    callbacks.on_head = [finish](const HttpHead& head) { finish(head.status); };
    callbacks.on_body = [](std::string_view) { return false; };
    callbacks.on_end = [finish] { finish(std::nullopt); };
    callbacks.on_error = [finish](const HttpError&) { finish(std::nullopt); };
    HttpTransfer transfer = http.submit(std::move(request), std::move(callbacks));
    std::optional<uint16_t> status;
    {
        std::unique_lock lk(shared->m);
        shared->cv.wait(lk, st, [&] { return shared->finished; });
        status = shared->status;
    }
    transfer.abort();
    return status && *status >= 200 && *status <= 299;
}

}  // namespace qv
