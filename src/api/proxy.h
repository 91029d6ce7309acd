// The server proxy: the page's API requests go to the saved server through the shared HTTP
// client, with the real key in place of the placeholder, and the answers stream back on the
// request's channel.
//
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/http.h"
#include "base/json.h"
#include "host/connection.h"

namespace qv {

struct App;

// The bearer value the page sends where the server key belongs; the proxy swaps it.
inline constexpr std::string_view PLACEHOLDER_KEY = "placeholder-key-for-pages";

struct ApiRequest {
    uint64_t id = 0;
    std::string method;
    std::string url;
    HeaderPairs headers;
    std::optional<std::string> body;  // Base64 text; absent means no body
};

// Reads the `request` argument (an object, or the five values as an array). The error is the
// JSON reader's message, such as "missing field `url`". Given the value to keep, it moves its
// strings out instead of copying them.
std::expected<ApiRequest, std::string> read_api_request(const Json& value);
std::expected<ApiRequest, std::string> read_api_request(Json&& value);

// ---- events on the channel ----------------------------------------------------------------

struct ApiHead {
    uint16_t status = 0;
    HeaderPairs headers;
};
struct ApiChunk {
    std::string data;  // Base64
};
struct ApiEnd {};
struct ApiError {
    std::string message;
};
using ApiEvent = std::variant<ApiHead, ApiChunk, ApiEnd, ApiError>;

// The wire form: {"kind":…} first, then the variant's fields.
Json api_event_json(const ApiEvent& event);

// Sends one event; false when the page that owned the channel is gone.
bool send_api_event(const Channel& channel, const ApiEvent& event);

// ---- admission ----------------------------------------------------------------------------

// A request ready to go out.
struct AdmittedRequest {
    std::string method;  // upper case
    std::string url;     // as the page sent it
    HeaderPairs headers;
    std::optional<std::string> body;  // decoded bytes
};

// Checks a request against the saved connection and rewrites its headers. The error is the
// text of the one "error" event the page gets instead ("refused: OtherHost", "body: …").
std::expected<AdmittedRequest, std::string> admit_api_request(const ApiRequest& request,
                                                              const Connection& connection);
// The same, decoding the body where it stands instead of into a copy.
std::expected<AdmittedRequest, std::string> admit_api_request(ApiRequest&& request,
                                                              const Connection& connection);

// The head's header pairs as the page gets them: each name's values together, names in the
// order they first appeared, values with bytes outside tab and 0x20..0x7E left out.
HeaderPairs head_header_pairs(const HeaderPairs& received);

// ---- streaming ----------------------------------------------------------------------------

// Sends the request and streams the answer as events on `channel`: one head, a chunk per body
// piece as it arrives, then an end, or one error. `on_finished` runs once when the stream ends
// by itself (end, error, or a chunk the page could not take); it does not run after the
// returned transfer is aborted.
HttpTransfer api_stream_response(AdmittedRequest request, HttpClient& client, Channel channel,
                                 std::function<void()> on_finished);

// ---- commands -----------------------------------------------------------------------------

// The api_fetch command. `answer` runs once: with no value when the call answers null (after
// the stream ended, was aborted, or after a refusal sent on the channel), or with the
// rejection text. Never blocks: the stream runs on the HTTP reactor.
void api_fetch(App& app, ApiRequest request, Channel channel,
               std::function<void(std::optional<std::string> rejection)> answer);

// The api_abort command: stops the request running under `id`, if any. No event follows.
void api_abort(App& app, uint64_t id);

}  // namespace qv
