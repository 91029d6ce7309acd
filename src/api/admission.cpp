#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "api/proxy.h"
#include "app/app.h"
#include "base/base64.h"
#include "base/url.h"

namespace qv {

namespace {

// ---- reading the request argument ---------------------------------------------------------

// How the JSON reader names a value it did not expect.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: {
            char buf[400];
            auto [end, ec] =
                std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
            std::string text = ec == std::errc() ? std::string(buf, end) : v.dump();
            if (text.find('.') == std::string::npos) text += ".0";
            return "floating point `" + text + "`";
        }
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<uint64_t, std::string> read_id(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
        const auto n = v.get<int64_t>();
        if (n >= 0) return static_cast<uint64_t>(n);
        return std::unexpected("invalid value: " + describe(v) + ", expected u64");
    }
    return std::unexpected(invalid_type(v, "u64"));
}

// Moves the string out of the value: a request's body may be a hundred megabytes of text.
std::expected<std::string, std::string> read_string(Json& v) {
    if (v.is_string()) return std::move(v.get_ref<std::string&>());
    return std::unexpected(invalid_type(v, "a string"));
}

std::expected<HeaderPairs, std::string> read_headers(Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    HeaderPairs out;
    out.reserve(v.size());
    for (auto& pair : v) {
        if (!pair.is_array()) return std::unexpected(invalid_type(pair, "a tuple of size 2"));
        if (pair.size() != 2) {
            return std::unexpected("invalid length " + std::to_string(pair.size()) +
                                   ", expected a tuple of size 2");
        }
        auto name = read_string(pair[0]);
        if (!name) return std::unexpected(name.error());
        auto value = read_string(pair[1]);
        if (!value) return std::unexpected(value.error());
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

std::expected<std::optional<std::string>, std::string> read_body(Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// Reads one field by position (0..4) into `out`.
std::expected<void, std::string> read_field(size_t index, Json& v, ApiRequest& out) {
    switch (index) {
        case 0: {
            auto id = read_id(v);
            if (!id) return std::unexpected(id.error());
            out.id = *id;
            return {};
        }
        case 1:
        case 2: {
            auto s = read_string(v);
            if (!s) return std::unexpected(s.error());
            (index == 1 ? out.method : out.url) = std::move(*s);
            return {};
        }
        case 3: {
            auto h = read_headers(v);
            if (!h) return std::unexpected(h.error());
            out.headers = std::move(*h);
            return {};
        }
        default: {
            auto b = read_body(v);
            if (!b) return std::unexpected(b.error());
            out.body = std::move(*b);
            return {};
        }
    }
}

constexpr std::string_view kFieldNames[] = {"id", "method", "url", "headers", "body"};

// ---- admission ----------------------------------------------------------------------------

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE"};

// Headers that shape the message on the wire rather than describe it. The HTTP client frames
// the body itself; one chosen by the page (a content-length shorter than the body, say) would
// let the body be read as a second request on the kept-alive connection, which then swallows
// the next keyed request as its own body. They are dropped silently, as a browser drops them.
constexpr std::string_view kWireHeaders[] = {
    "host", "content-length", "transfer-encoding", "connection", "keep-alive",
    "te",   "trailer",        "upgrade",           "expect",     "proxy-connection",
};
constexpr std::string_view kWirePrefix = "proxy-";

bool is_wire_header(std::string_view name) {
    if (name.size() >= kWirePrefix.size() &&
        iequals(name.substr(0, kWirePrefix.size()), kWirePrefix))
        return true;
    return std::any_of(std::begin(kWireHeaders), std::end(kWireHeaders),
                       [&](std::string_view w) { return iequals(name, w); });
}

// The key goes only to the server's API, judged twice: by the text the page sent (what follows
// the base must begin with "/v1/") and by the URL as it actually goes out once parsed, so that
// dot segments ("/v1/../x") or backslashes cannot lead the key outside "/v1/".
bool is_api_path(std::string_view base, std::string_view url) {
    const std::string_view rest = url.substr(base.size());
    if (!rest.starts_with("/v1/")) return false;
    auto api_root = parse_url(std::string(base) + "/v1/");
    auto sent = parse_url(url);
    if (!api_root || !sent) return false;
    std::string root = api_root->href();
    if (auto cut = root.find_first_of("?#"); cut != std::string::npos) root.resize(cut);
    return sent->href().starts_with(root);
}

}  // namespace

std::expected<ApiRequest, std::string> read_api_request(const Json& value) {
    return read_api_request(Json(value));
}

std::expected<ApiRequest, std::string> read_api_request(Json&& value) {
    ApiRequest out;
    if (value.is_array()) {
        for (size_t i = 0; i < 5; ++i) {
            if (i >= value.size()) {
                return std::unexpected("invalid length " + std::to_string(i) +
                                       ", expected struct ApiRequest with 5 elements");
            }
            if (auto r = read_field(i, value[i], out); !r) return std::unexpected(r.error());
        }
        if (value.size() > 5) {
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected fewer elements in array");
        }
        return out;
    }
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ApiRequest"));
    // Members are read in the order they stand; the missing ones are named afterwards, in the
    // order of the fields.
    bool seen[5] = {};
    for (auto&& [key, member] : value.items()) {
        for (size_t i = 0; i < 5; ++i) {
            if (key != kFieldNames[i]) continue;
            if (auto r = read_field(i, member, out); !r) return std::unexpected(r.error());
            seen[i] = true;
        }
    }
    for (size_t i = 0; i < 4; ++i) {
        if (!seen[i]) return std::unexpected("missing field `" + std::string(kFieldNames[i]) + "`");
    }
    return out;
}

namespace {

// Everything of the admission but the body.
std::expected<AdmittedRequest, std::string> admit_all_but_body(const ApiRequest& request,
                                                               const Connection& connection) {
    AdmittedRequest out;
    out.method = request.method;
    std::transform(out.method.begin(), out.method.end(), out.method.begin(), ascii_upper);

    std::string_view base = connection.url;
    while (base.ends_with('/')) base.remove_suffix(1);

    const std::string_view url = request.url;
    const bool under_base =
        url.starts_with(base) && (url.size() == base.size() || url[base.size()] == '/');
    if (!under_base) return std::unexpected("refused: OtherHost");
    if (std::find(std::begin(kMethods), std::end(kMethods), out.method) == std::end(kMethods)) {
        return std::unexpected("refused: BadMethod");
    }

    out.headers.reserve(request.headers.size());
    for (const auto& h : request.headers) {
        if (!is_wire_header(h.first)) out.headers.push_back(h);
    }

    const std::string placeholder = "Bearer " + std::string(PLACEHOLDER_KEY);
    const bool api_path = is_api_path(base, url);
    for (auto& [name, value] : out.headers) {
        if (!iequals(name, "authorization") || value != placeholder) continue;
        if (api_path) {
            value = "Bearer " + connection.key;
            continue;
        }
        std::erase_if(out.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
        break;
    }

    out.url = request.url;
    return out;
}

}  // namespace

std::expected<AdmittedRequest, std::string> admit_api_request(const ApiRequest& request,
                                                              const Connection& connection) {
    auto out = admit_all_but_body(request, connection);
    if (out && request.body) {
        auto bytes = base64_decode_strict(*request.body);
        if (!bytes) return std::unexpected("body: " + bytes.error());
        out->body = std::move(*bytes);
    }
    return out;
}

std::expected<AdmittedRequest, std::string> admit_api_request(ApiRequest&& request,
                                                              const Connection& connection) {
    auto out = admit_all_but_body(request, connection);
    if (out && request.body) {
        // Decoded where it stands: the body never exists as text and bytes at once.
        auto decoded = base64_decode_strict_in_place(*request.body);
        if (!decoded) return std::unexpected("body: " + decoded.error());
        out->body = std::move(request.body);
    }
    return out;
}

void api_fetch(App& app, ApiRequest request, Channel channel,
               std::function<void(std::optional<std::string>)> answer) {
    auto connection = saved_connection(app);
    if (!connection) {
        answer(connection.error());
        return;
    }
    std::shared_ptr<HttpClient> client = app.http;
    const uint64_t id = request.id;
    auto admitted = admit_api_request(std::move(request), *connection);
    if (!admitted) {
        send_api_event(channel, ApiError{admitted.error()});
        answer(std::nullopt);
        return;
    }

    struct Run {
        std::mutex m;
        HttpTransfer transfer;
        bool aborted = false;
        bool ended = false;
    };
    auto run = std::make_shared<Run>();
    // Ends the call once, whichever way the stream ended; the entry under the id goes with it.
    // Dropping the transfer handle here breaks the cycle run -> transfer -> callbacks -> run, so
    // the transfer and the channel are released when the stream ends.
    auto finish = [&app, id, run, answer = std::move(answer)] {
        {
            std::lock_guard lk(run->m);
            if (run->ended) return;
            run->ended = true;
            run->transfer = HttpTransfer();
        }
        {
            std::lock_guard lk(app.inflight_mutex);
            app.inflight.erase(id);
        }
        answer(std::nullopt);
    };
    auto abort = [run, finish] {
        HttpTransfer t;
        {
            std::lock_guard lk(run->m);
            run->aborted = true;
            t = run->transfer;
        }
        t.abort();  // no event follows once this returns
        finish();
    };
    // Registered before the transfer starts, so a quick end cannot leave a stale entry behind.
    {
        std::lock_guard lk(app.inflight_mutex);
        app.inflight.insert_or_assign(id, abort);
    }
    HttpTransfer t = api_stream_response(std::move(*admitted), *client, std::move(channel), finish);
    bool abort_now = false;
    {
        std::lock_guard lk(run->m);
        if (!run->ended) run->transfer = t;
        abort_now = run->aborted;
    }
    if (abort_now) t.abort();
}

void api_abort(App& app, uint64_t id) {
    std::function<void()> abort;
    {
        std::lock_guard lk(app.inflight_mutex);
        auto it = app.inflight.find(id);
        if (it == app.inflight.end()) return;
        abort = std::move(it->second);
        app.inflight.erase(it);
    }
    abort();
}

}  // namespace qv
