// The pieces of the self-test, for its own files and its tests. Safe from any thread; the
// request and check functions block the calling thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents/catalogue.h"
#include "base/http.h"
#include "base/json.h"
#include "host/layer.h"
#include "host/progress.h"
#include "selftest/selftest.h"

namespace qv::selftest {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from `from` to `to`, never negative.
uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to = Clock::now());

// {"platform","arch","layer","steps":[]}
Json new_report(const Layer& layer);
// Prints "[self-test] name: ms detail" and appends {"step","ms","detail"} to report["steps"].
void record_step(Json& report, std::string_view name, Clock::time_point start, Json detail);
// Prints "[self-test] step: detail".
void print_self_test_progress(Progress p);
// The report's text: two-space indentation, no final line feed.
std::string report_text(const Json& report);
// Writes the text in one go, creating or replacing the file; errors are ignored.
void write_report(const std::string& path, const std::string& text);

// --- requests -------------------------------------------------------------------------------

struct ServerApi {
    std::string url;  // no trailing "/"
    std::string key;
    std::shared_ptr<HttpClient> client;
    HttpOptions options;  // the time-out of every request; redirects followed
};

struct SandboxAgent {
    std::shared_ptr<HttpClient> client;
    HttpOptions options;
    std::string url;  // no trailing "/"
    std::string authorization;
};

// One answer as the self-test reads it. `error` without `head`: not sent or not answered;
// with `head`: the body broke off (`body` holds what arrived).
struct Answer {
    std::optional<HttpHead> head;
    std::string body;
    std::optional<HttpError> error;

    bool answered() const { return head.has_value(); }
    bool ok() const { return head && head->status >= 200 && head->status <= 299; }
    // The body decoded lossily; empty when it could not be read whole.
    std::string body_text() const;
};

Answer send_request(HttpClient& client, HttpRequest request, std::stop_token st);

ServerApi server_api(const std::string& url, const std::string& key,
                     std::shared_ptr<HttpClient> client, std::chrono::milliseconds timeout);

// Percent-encodes everything but the unreserved characters, so an id stays one path segment.
std::string path_segment(std::string_view id);
// Drops every trailing "/".
std::string without_trailing_slashes(std::string_view url);
// The first `n` characters (not bytes) of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t n);

std::expected<Json, std::string> api_call(const ServerApi& api, std::string_view method,
                                          const std::string& path, const std::optional<Json>& body,
                                          std::stop_token st);
HttpRequest sandbox_request(const SandboxAgent& agent, std::string_view method,
                            const std::string& path);
// Adds the compact JSON body and its content type.
void set_json_body(HttpRequest& request, const Json& body);
std::string check_server_process(const SandboxAgent& agent, const std::string& process_id,
                                 std::stop_token st);

// --- terminal -------------------------------------------------------------------------------

// The token reply's url with trailing "/" dropped, the first "http" turned into "ws", and the
// terminal path appended; none when the reply has no string url.
std::optional<std::string> terminal_url(const Json& token_reply);
// Quoted the way the never-answered message shows the printed text.
std::string quoted_text(std::string_view text);
// The lines holding the marker, joined with " | ".
std::string marker_lines(std::string_view printed);
inline constexpr std::string_view kMarker = "quarnvale-42";

std::expected<std::string, std::string> check_terminal(const Json& token_reply,
                                                       const SelfTestTiming& timing,
                                                       std::stop_token st);

// --- checks ---------------------------------------------------------------------------------

struct RunContext {
    Layer layer;
    std::optional<Agent> agent;
    SelfTestTiming timing;
    Clock::time_point run_start;
    std::stop_token st;
};

std::expected<Json, std::string> check_shell(const ServerApi& api, const std::string& sandbox_id,
                                             Json& report, const RunContext& run);
std::expected<void, std::string> check_preview(const ServerApi& api, Json& report,
                                               const Json& token_reply, const RunContext& run);
std::expected<void, std::string> check_agent(Json& report, const RunContext& run);
// The first line of `out` that begins "quarnvale:", or the empty text.
std::string find_server_line(std::string_view out);

std::expected<void, std::string> self_test_sandbox_checks(const ServerApi& api,
                                                          const std::string& sandbox_id,
                                                          Json& report, const RunContext& run);
// Creation, the wait, the checks and the deletion, with the right error winning.
std::expected<void, std::string> sandbox_stages(const ServerApi& api, Json& report,
                                                const RunContext& run);

// The idempotency key and the sandbox's name: "desktop-self-test-<pid>".
std::string run_name();

}  // namespace qv::selftest
