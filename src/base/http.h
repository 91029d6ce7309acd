// HTTP client over one reactor thread that drives every transfer through libcurl's multi
// interface. A transfer is a set of callbacks, not a thread: a thousand open streams cost a
// thousand easy handles.
//
// Connections are kept alive between transfers, but an answer never reaches another request: a
// connection is used again only after an answer whose head leaves no doubt about where it ends
// (base/http_framing.h), and one with bytes waiting on it when a request is about to go out is
// closed and the request sent on a new one. An answer that cannot be read as sent (lengths that
// disagree or are no number, a transfer coding we cannot undo, a switch of protocols nobody asked
// for) is refused, and so is a head that the server's close cut short.
//
// All functions are safe from any thread. Callbacks run on the reactor thread and must not block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Per-transfer settings. The defaults are those of the shared client of the commands:
// no redirects, no time-out, proxies from the environment, http and https only.
struct HttpOptions {
    long timeout_ms = 0;          // whole transfer; 0 = none
    long connect_timeout_ms = 0;  // 0 = none
    bool follow_redirects = false;
    long max_redirects = 10;
    // Proxies from the environment variables (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY and
    // lower-case forms) are honoured, except for loopback hosts, which never go through a proxy.
    bool proxy_from_env = true;
    // Adds "accept: */*" when the request carries no accept header.
    bool default_accept = true;
    // Certificates (a PEM file) trusted instead of the system's; empty: the system's.
    std::string ca_file;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderPairs headers;
    std::optional<std::string> body;  // bytes; an empty body is still a body
    HttpOptions options;
};

struct HttpHead {
    uint16_t status = 0;
    // lower-case names, in arrival order, one pair per value
    HeaderPairs headers;
};

// The URL is sent in its parsed, normalised form (dot segments resolved, fragment dropped); the
// same form names it in error texts. Only http and https are spoken, also on redirects.
enum class HttpErrorKind {
    Builder,  // not sent: "builder error", with " for url (…)" when the URL parsed
    Send,     // failed before the head: "error sending request for url (…)", and for an answer
              // refused for its head ": " and why
    Body,     // failed while reading the body: "error decoding response body"
    Timeout,  // the time-out struck; the text is that of Send or Body, by when it struck
};

struct HttpError {
    HttpErrorKind kind;
    std::string message;  // the full text shown to callers
    std::string detail;   // the library's own description, for logs and diagnostics
    const std::string& text() const { return message; }
};

struct HttpCallbacks {
    std::function<void(const HttpHead&)> on_head;
    // One call per piece as the connection delivers it; return false to end the transfer at once
    // (its connection is closed, no further callback).
    std::function<bool(std::string_view)> on_body;
    std::function<void()> on_end;
    std::function<void(const HttpError&)> on_error;
    // Asked before each body piece when set: true holds the transfer (the piece waits, and nothing
    // more is read from the connection) until `resume` is called, from any thread; the piece then
    // comes again. How a slow receiver keeps the sender from piling up data in memory.
    std::function<bool(std::function<void()> resume)> hold_body;
};

class HttpClient;

// Handle of a submitted transfer. abort() removes it from the reactor at once and closes its
// connection; no callback runs after abort() returns.
class HttpTransfer {
  public:
    HttpTransfer() = default;
    void abort() const;
    // Lets a transfer held by `hold_body` go on.
    void resume() const;
    bool valid() const { return static_cast<bool>(state_); }

    struct State;
    explicit HttpTransfer(std::shared_ptr<State> s) : state_(std::move(s)) {}

  private:
    std::shared_ptr<State> state_;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// An answer as far as it came: its head when one arrived, the body read so far, and the error
// that ended it, if any.
struct HttpOutcome {
    std::optional<HttpHead> head;
    std::string body;
    std::optional<HttpError> error;
};

class HttpClient {
  public:
    // Starts the reactor thread. Fails with the library's text when libcurl cannot be set up.
    static std::expected<std::shared_ptr<HttpClient>, std::string> create();
    ~HttpClient();

    HttpTransfer submit(HttpRequest request, HttpCallbacks callbacks);

    // Convenience: the whole answer, collected. Returns an error of kind Send with message
    // "cancelled" when `st` is stopped first (the transfer is aborted).
    std::expected<HttpResponse, HttpError> fetch(HttpRequest request, std::stop_token st);
    // The same, keeping what arrived before a failure.
    HttpOutcome collect(HttpRequest request, std::stop_token st);

    struct Impl;

  private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
