#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/proxy.h"
#include "base/base64.h"

namespace qv {

namespace {

bool printable_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

}  // namespace

Json api_event_json(const ApiEvent& event) {
    struct Visitor {
        Json operator()(const ApiHead& h) const {
            Json headers = Json::array();
            for (const auto& [name, value] : h.headers)
                headers.push_back(Json::array({name, value}));
            Json j;
            j["kind"] = "head";
            j["status"] = h.status;
            j["headers"] = std::move(headers);
            return j;
        }
        Json operator()(const ApiChunk& c) const {
            Json j;
            j["kind"] = "chunk";
            j["data"] = c.data;
            return j;
        }
        Json operator()(const ApiEnd&) const {
            Json j;
            j["kind"] = "end";
            return j;
        }
        Json operator()(const ApiError& e) const {
            Json j;
            j["kind"] = "error";
            j["message"] = e.message;
            return j;
        }
    };
    return std::visit(Visitor{}, event);
}

bool send_api_event(const Channel& channel, const ApiEvent& event) {
    // Body pieces are most of the traffic: their Base64 text needs no escaping, so the message is
    // written directly rather than built as a JSON value (several times faster).
    if (const auto* chunk = std::get_if<ApiChunk>(&event)) {
        std::string text;
        text.reserve(chunk->data.size() + 27);
        text.append(R"({"kind":"chunk","data":")").append(chunk->data).append(R"("})");
        return channel.send_text && channel.send_text(std::move(text));
    }
    return channel.send(api_event_json(event));
}

HeaderPairs head_header_pairs(const HeaderPairs& received) {
    // Names in order of first appearance; each name's values stay together in arrival order.
    // One pass numbers the names and counts the values each keeps, a second puts every value in
    // its name's place: a head of many names must not cost the HTTP thread more than its size.
    constexpr size_t kLeftOut = SIZE_MAX;
    std::unordered_map<std::string_view, size_t> number_of;
    number_of.reserve(received.size());
    std::vector<size_t> number(received.size(), kLeftOut);  // of each pair's name
    std::vector<size_t> place;  // per name: values kept, then where its next one goes
    for (size_t i = 0; i < received.size(); ++i) {
        const auto [it, added] = number_of.try_emplace(received[i].first, place.size());
        if (added) place.push_back(0);
        if (!printable_value(received[i].second)) continue;
        number[i] = it->second;
        ++place[it->second];
    }
    size_t kept = 0;
    for (auto& p : place) kept += std::exchange(p, kept);
    HeaderPairs out(kept);
    for (size_t i = 0; i < received.size(); ++i) {
        if (number[i] != kLeftOut) out[place[number[i]]++] = received[i];
    }
    return out;
}

// Bytes on their way to the page at which a stream is held, and at which it goes on.
constexpr size_t kHoldAtBytes = 8 << 20;
constexpr size_t kResumeAtBytes = 2 << 20;

HttpTransfer api_stream_response(AdmittedRequest request, HttpClient& client, Channel channel,
                                 std::function<void()> on_finished) {
    HttpRequest http;
    http.method = std::move(request.method);
    http.url = std::move(request.url);
    http.headers = std::move(request.headers);
    http.body = std::move(request.body);
    // The shared client of the commands: no redirects, no time-out (the defaults).
    http.options = HttpOptions{};

    // The callbacks run one at a time on the reactor thread, so the events leave in order.
    auto ch = std::make_shared<Channel>(std::move(channel));
    auto done = std::make_shared<std::function<void()>>(std::move(on_finished));
    HttpCallbacks cb;
    cb.on_head = [ch](const HttpHead& head) {
        send_api_event(*ch, ApiHead{head.status, head_header_pairs(head.headers)});
    };
    cb.on_body = [ch, done](std::string_view piece) {
        if (send_api_event(*ch, ApiChunk{base64_encode(piece)})) return true;
        // Nobody listens any more: end here and close the connection.
        if (*done) (*done)();
        return false;
    };
    // A page that reads slower than the server sends holds the transfer (nothing more is read
    // from the server) until it has taken most of what is on its way, so memory stays bounded.
    cb.hold_body = [ch](std::function<void()> resume) {
        if (!ch->backlog || ch->backlog() < kHoldAtBytes) return false;
        ch->when_drained(kResumeAtBytes, std::move(resume));
        return true;
    };
    cb.on_end = [ch, done] {
        send_api_event(*ch, ApiEnd{});
        if (*done) (*done)();
    };
    cb.on_error = [ch, done](const HttpError& e) {
        send_api_event(*ch, ApiError{e.message});
        if (*done) (*done)();
    };
    return client.submit(std::move(http), std::move(cb));
}

}  // namespace qv
