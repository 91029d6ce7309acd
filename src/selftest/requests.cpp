// The self-test's requests to the server API and to one sandbox's agent.
#include "base/utf8.h"
#include "host/errors.h"
#include "selftest/internal.h"

namespace qv::selftest {

std::string Answer::body_text() const {
    // An answer with an error gives the empty text even when a partial body arrived, so no caller
    // reads a cut-off body as complete.
    if (error) return {};
    return utf8_lossy(body);
}

Answer send_request(HttpClient& client, HttpRequest request, std::stop_token st) {
    HttpOutcome outcome = client.collect(std::move(request), std::move(st));
    return Answer{std::move(outcome.head), std::move(outcome.body), std::move(outcome.error)};
}

ServerApi server_api(const std::string& url, const std::string& key,
                     std::shared_ptr<HttpClient> client, std::chrono::milliseconds timeout) {
    HttpOptions options;
    // These options travel with every API request, and check_preview copies them for the agent
    // requests and the preview fetch, so redirects are followed there too.
    options.timeout_ms = static_cast<long>(timeout.count());
    options.follow_redirects = true;
    return ServerApi{without_trailing_slashes(url), key, std::move(client), options};
}

std::string path_segment(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : id) {
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                                b == '~';
        // Each byte is judged alone, so a multi-byte UTF-8 character becomes one %XX per byte.
        // Example: "ab/c d" gives "ab%2Fc%20d".
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    // "." and ".." would be read as dot segments and leave the path.
    if (out == "." || out == "..") {
        std::string dots;
        // Each dot becomes "%2E", so ".." gives "%2E%2E".
        for (size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

std::string first_chars(std::string_view text, size_t n) {
    size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and a stray continuation byte counts as one character.
        // Example: "héllo" with n = 2 gives "hé", three bytes.
        size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        i += len;
        ++count;
    }
    // The min guards against a final sequence cut short, where i has run past the end.
    return std::string(text.substr(0, std::min(i, text.size())));
}

void set_json_body(HttpRequest& request, const Json& body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = to_compact(body);
}

std::expected<Json, std::string> api_call(const ServerApi& api, std::string_view method,
                                          const std::string& path, const std::optional<Json>& body,
                                          std::stop_token st) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = api.url + path;
    request.options = api.options;
    // Every API call carries the key as a bearer token.
    request.headers.emplace_back("authorization", "Bearer " + api.key);
    if (body) set_json_body(request, *body);
    // The prefix of every error, for example "POST /v1/sandboxes: ".
    const std::string where = std::string(method) + " " + path + ": ";

    Answer answer = send_request(*api.client, std::move(request), st);
    if (!answer.answered()) return std::unexpected(where + answer.error->text());
    const std::string text = answer.body_text();
    if (!answer.ok()) {
        return std::unexpected(where + status_with_reason(answer.head->status) + " " + text);
    }
    // An empty 2xx body gives null. A body that is not JSON comes back as a JSON string holding
    // the text, so a caller expecting an object sees a string and reports it.
    if (text.empty()) return Json(nullptr);
    if (auto parsed = parse_json_strict(text)) return std::move(*parsed);
    return Json(text);
}

HttpRequest sandbox_request(const SandboxAgent& agent, std::string_view method,
                            const std::string& path) {
    HttpRequest request;
    request.method = std::string(method);
    // Every agent path sits under "/_quarnvale" on the agent's URL, the same prefix terminal_url
    // uses.
    request.url = agent.url + "/_quarnvale" + path;
    request.options = agent.options;
    // A value the client cannot carry makes the send fail before anything goes out.
    request.headers.emplace_back("authorization", agent.authorization);
    return request;
}

std::string check_server_process(const SandboxAgent& agent, const std::string& process_id,
                                 std::stop_token st) {
    const std::string base = "/processes/" + path_segment(process_id);
    // The two GETs are independent, so one failing does not stop the other. The result is only
    // text for a failure message and never an error itself.
    Answer first = send_request(*agent.client, sandbox_request(agent, "GET", base), st);
    const std::string process = first.answered() ? first.body_text() : first.error->text();
    Answer second =
        send_request(*agent.client, sandbox_request(agent, "GET", base + "/output"), st);
    // The output is cut to 3000 characters, so a chatty server cannot swamp the message.
    const std::string output =
        second.answered() ? first_chars(second.body_text(), 3000) : second.error->text();
    return "server process " + process + "; its output " + output;
}

}  // namespace qv::selftest
