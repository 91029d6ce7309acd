#include "base/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/descriptors.h"
#include "base/http_framing.h"
#include "base/http_head_lines.h"
#include "base/http_reuse.h"
#include "base/url.h"

namespace qv {

namespace {

using http_head::iequals;
using http_head::is_token;
using http_head::trim_ows;

constexpr const char* kBuilderError = "builder error";
constexpr const char* kSendError = "error sending request";
constexpr const char* kBodyError = "error decoding response body";

bool is_header_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// Loopback servers are reached directly: a proxy cannot reach this machine's loopback, and it
// would see whatever the request carries.
bool is_loopback_host(const Url& url) {
    if (!url.host) return false;
    std::string_view h = *url.host;
    if (h.ends_with('.')) h.remove_suffix(1);  // "localhost." names the same host
    if (h == "localhost" || h.ends_with(".localhost")) return true;
    if (h == "[::1]") return true;
    return h.starts_with("127.") && url.host_kind == Url::HostKind::Ipv4;
}

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// libcurl takes an http URL's proxy from the lower-case http_proxy alone (a guard for CGI
// programs, where HTTP_PROXY comes from a request header). A desktop program has no such
// request, and users set the upper-case form too: it is used when the lower-case one is not set,
// before ALL_PROXY as for the other schemes. NO_PROXY still applies to it.
std::optional<std::string> upper_case_http_proxy(const Url& url) {
    if (url.scheme != "http" || env_value("http_proxy")) return std::nullopt;
    return env_value("HTTP_PROXY");
}

// libcurl makes its sockets without close-on-exec; ours have the flag from the moment they
// exist, so no program started meanwhile (a web process, an agent's tool) holds a connection
// of ours. Closing stays libcurl's plain close.
curl_socket_t open_socket_cloexec(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The descriptors this process has open, by number.
std::set<int> open_descriptors() {
    std::set<int> fds;
    each_open_descriptor([](int fd, void* set) { static_cast<std::set<int>*>(set)->insert(fd); },
                         &fds);
    return fds;
}

// The multi handle's wake-up socket pair is made without close-on-exec and out of our reach:
// the descriptors that appeared while it was made get the flag.
CURLM* multi_init_cloexec() {
    const std::set<int> before = open_descriptors();
    CURLM* multi = curl_multi_init();
    for (int fd : open_descriptors()) {
        if (before.contains(fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return multi;
}

struct ProxyEnvOnce {
    ProxyEnvOnce() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// ---- transfer state ------------------------------------------------------------------------

struct Reactor;

struct HttpTransfer::State {
    std::weak_ptr<Reactor> reactor;
    std::weak_ptr<State> self;
    HttpCallbacks callbacks;
    HttpRequest request;
    std::string url_text;   // normalised form without the fragment, as it is sent
    std::string shown_url;  // normalised form with the fragment, for error texts

    // Settled before the transfer is queued; delivered by the reactor.
    std::optional<HttpError> early_error;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Held while a callback runs; abort() from another thread takes it, so once abort()
    // returns no callback is running and none will start.
    std::mutex callback_mutex;
    std::atomic<bool> aborted{false};
    bool body_refused = false;  // on_body returned false

    // Head being read (reactor thread only).
    http_head::HeadLines head;
    bool head_sent = false;
    bool end_at_head = false;    // a HEAD request with a body: libcurl would wait for a body
    bool ended_at_head = false;  // ... and the head has come

    // The connection chosen for the request had bytes waiting before the request went out: it
    // is sent again, once, on a new connection.
    bool stale_connection = false;
    bool fresh_connection = false;

    ~State() {
        if (header_list) curl_slist_free_all(header_list);
    }
};

struct Reactor : std::enable_shared_from_this<Reactor> {
    CURLM* multi = nullptr;
    std::thread thread;
    std::thread::id thread_id;

    std::mutex m;
    std::deque<std::shared_ptr<HttpTransfer::State>> to_add;
    std::deque<std::shared_ptr<HttpTransfer::State>> to_remove;
    std::deque<std::shared_ptr<HttpTransfer::State>> to_resume;
    bool stopping = false;

    // Transfers on the multi handle, keyed by their easy handle through CURLOPT_PRIVATE.
    std::vector<std::shared_ptr<HttpTransfer::State>> active;

    // Which kept-alive connection a request may go out on. Reactor thread only (or its end, once
    // alone).
    http_reuse::ConnectionGuard guard;

    // The multi handle lives as long as the reactor, so a wake-up from any thread that holds
    // the reactor is safe even while the client is being destroyed.
    ~Reactor() {
        if (multi) curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }
    void run();
    void start(const std::shared_ptr<HttpTransfer::State>& s);
    void finish(const std::shared_ptr<HttpTransfer::State>& s, CURLcode result);
    void detach(const std::shared_ptr<HttpTransfer::State>& s);
    // The easy handles of the transfers under way other than `s`.
    std::vector<CURL*> others_than(const HttpTransfer::State& s) const;
};

namespace {

// Runs `fn` as a callback of `s` unless the transfer was aborted.
template <class F>
void deliver(HttpTransfer::State& s, F&& fn) {
    std::lock_guard lk(s.callback_mutex);
    if (s.aborted.load()) return;
    fn();
}

void send_head(HttpTransfer::State& s) {
    if (s.head_sent) return;
    s.head_sent = true;
    HttpHead head;
    head.status = static_cast<uint16_t>(s.head.status().code);
    head.headers = s.head.take_headers();
    if (s.callbacks.on_head) deliver(s, [&] { s.callbacks.on_head(head); });
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<HttpTransfer::State*>(user);
    const size_t len = size * n;
    switch (s.head.read(s.easy, std::string_view(data, len), s.request.method,
                        s.request.options.follow_redirects)) {
        case http_head::HeadLines::Step::More:
            return len;
        case http_head::HeadLines::Step::Refused:
            return 0;  // libcurl ends the transfer; finish() says why
        case http_head::HeadLines::Step::Final:
            break;
    }
    send_head(s);
    if (s.end_at_head) {
        s.ended_at_head = true;
        return 0;  // ends the transfer here; finish() reports it as complete
    }
    return len;
}

size_t on_body_piece(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<HttpTransfer::State*>(user);
    const size_t len = size * n;
    if (s.aborted.load()) return 0;
    send_head(s);
    if (!s.callbacks.on_body || len == 0) return len;
    bool keep = true;
    {
        std::lock_guard lk(s.callback_mutex);
        if (s.aborted.load()) return 0;
        if (s.callbacks.hold_body && s.callbacks.hold_body([self = s.self] {
                if (auto state = self.lock()) HttpTransfer(state).resume();
            })) {
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the piece and hands it over again
        }
        keep = s.callbacks.on_body(std::string_view(data, len));
    }
    if (!keep) {
        s.body_refused = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    return len;
}

// Just before a request goes out on the connection libcurl chose for it: where it must not go
// out there, it is sent again, once, on a new connection.
int before_request(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto& s = *static_cast<HttpTransfer::State*>(user);
    s.head.begin_answer();  // the answer to this request
    auto reactor = s.reactor.lock();
    if (!reactor) return CURL_PREREQFUNC_OK;
    if (reactor->guard.before_request(s.easy, reactor->others_than(s), peer_ip, local_ip, peer_port,
                                      local_port)) {
        return CURL_PREREQFUNC_OK;
    }
    s.stale_connection = true;
    return CURL_PREREQFUNC_ABORT;  // libcurl closes the connection, or leaves it to its holder
}

void configure(HttpTransfer::State& s, const Url& url, Reactor& reactor) {
    CURL* e = s.easy;
    const HttpRequest& r = s.request;
    const HttpOptions& o = r.options;

    // A request sent again starts afresh.
    if (s.header_list) curl_slist_free_all(std::exchange(s.header_list, nullptr));
    s.head.restart();
    s.error_buffer[0] = '\0';

    curl_easy_setopt(e, CURLOPT_URL, s.url_text.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &s);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error_buffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A connection without TLS only ever speaks HTTP/1.1 here. Wanting no more on it keeps every
    // request on a connection of its own whatever libcurl concluded from an earlier answer (a
    // refused "HTTP/2" status line marks the host's connections as ones it may send several
    // requests on at once, busy HTTP/1.1 ones included, and closing that connection leaves the
    // mark). libcurl wants one version for every leg of a transfer, and a redirect may lead from
    // https: to http:: a transfer that follows redirects wants HTTP/1.1 throughout. Over TLS
    // otherwise, HTTP/2 is whatever the handshake settles.
    if (url.scheme == "http" || o.follow_redirects)
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, o.timeout_ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, http_reuse::ConnectionGuard::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &reactor.guard);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, before_request);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &s);
    if (s.fresh_connection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // libcurl reads the proxy variables itself; "*" in the no-proxy list turns them off.
    if (!o.proxy_from_env || is_loopback_host(url)) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else if (auto proxy = upper_case_http_proxy(url)) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);

    // libcurl sends no request body with NOBODY: a HEAD request that carries one is sent as a
    // custom method, and its transfer ends at the answer's head (a HEAD answer has no body).
    if (r.method == "HEAD" && !r.body) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    s.end_at_head = r.method == "HEAD" && r.body;
    if (r.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    }
    if (r.method != "GET" || r.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());

    // The caller's headers go out as given, in order. libcurl's own additions are switched off
    // where the caller gave none ("Name:" removes a header; "Name;" sends an empty one).
    bool has_accept = false, has_type = false, has_expect = false;
    for (const auto& [name, value] : r.headers) {
        has_accept |= iequals(name, "accept");
        has_type |= iequals(name, "content-type");
        has_expect |= iequals(name, "expect");
        // A value of blanks alone is an empty value; libcurl would drop "Name:   " altogether.
        const std::string_view v = trim_ows(value);
        const std::string line = v.empty() ? name + ";" : name + ": " + std::string(v);
        s.header_list = curl_slist_append(s.header_list, line.c_str());
    }
    if (!has_accept) {
        s.header_list =
            curl_slist_append(s.header_list, o.default_accept ? "accept: */*" : "Accept:");
    }
    if (!has_type) s.header_list = curl_slist_append(s.header_list, "Content-Type:");
    if (!has_expect) s.header_list = curl_slist_append(s.header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);
}

// Checks the request the way a builder would; sets `early_error` when it cannot be sent.
bool validate(HttpTransfer::State& s) {
    auto parsed = parse_url(s.request.url);
    if (!parsed) {
        s.early_error = HttpError{HttpErrorKind::Builder, kBuilderError, parsed.error()};
        return false;
    }
    s.url_text = parsed->href();
    s.shown_url = s.url_text;
    auto for_url = [&](const char* kind) {
        return std::string(kind) + " for url (" + s.shown_url + ")";
    };
    if (!parsed->host || parsed->host->empty()) {
        s.early_error =
            HttpError{HttpErrorKind::Builder, for_url(kBuilderError), "URL has no host"};
        return false;
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        s.early_error =
            HttpError{HttpErrorKind::Builder, for_url(kBuilderError), "URL scheme is not allowed"};
        return false;
    }
    for (const auto& [name, value] : s.request.headers) {
        if (!is_token(name) || !is_header_value(value)) {
            s.early_error = HttpError{HttpErrorKind::Builder, kBuilderError, "invalid header"};
            return false;
        }
    }
    // The URL goes out in its normalised form (dot segments resolved, fragment dropped); error
    // texts name it whole.
    if (auto hash = s.url_text.find('#'); hash != std::string::npos) s.url_text.resize(hash);
    return true;
}

}  // namespace

void Reactor::start(const std::shared_ptr<HttpTransfer::State>& s) {
    if (s->aborted.load()) return;
    if (s->early_error) {
        const HttpError err = *s->early_error;
        if (s->callbacks.on_error) deliver(*s, [&] { s->callbacks.on_error(err); });
        return;
    }
    s->easy = curl_easy_init();
    auto parsed = parse_url(s->url_text);
    if (!s->easy || !parsed) {
        const HttpError err{HttpErrorKind::Builder, kBuilderError, "libcurl could not start"};
        if (s->callbacks.on_error) deliver(*s, [&] { s->callbacks.on_error(err); });
        if (s->easy) curl_easy_cleanup(std::exchange(s->easy, nullptr));
        return;
    }
    configure(*s, *parsed, *this);
    curl_multi_add_handle(multi, s->easy);
    active.push_back(s);
}

void Reactor::detach(const std::shared_ptr<HttpTransfer::State>& s) {
    if (!s->easy) return;
    // Removing a transfer that has not completed makes libcurl close its connection.
    curl_multi_remove_handle(multi, s->easy);
    curl_easy_cleanup(std::exchange(s->easy, nullptr));
    std::erase(active, s);
}

std::vector<CURL*> Reactor::others_than(const HttpTransfer::State& s) const {
    std::vector<CURL*> others;
    for (const auto& other : active) {
        if (other.get() != &s && other->easy) others.push_back(other->easy);
    }
    return others;
}

void Reactor::finish(const std::shared_ptr<HttpTransfer::State>& s, CURLcode result) {
    if (result == CURLE_OK) guard.remember_http1(s->easy);
    detach(s);
    if (s->aborted.load() || s->body_refused) return;
    if (s->stale_connection && !s->head_sent) {
        // Nothing of the request went out: it goes again, on a connection of its own.
        s->stale_connection = false;
        s->fresh_connection = true;
        start(s);
        return;
    }
    if (result == CURLE_OK ? s->head.whole() : s->ended_at_head) {
        send_head(*s);  // a redirect libcurl did not follow after all
        if (s->callbacks.on_end) deliver(*s, [&] { s->callbacks.on_end(); });
        return;
    }
    HttpError err;
    err.detail = s->error_buffer[0] ? std::string(s->error_buffer) : curl_easy_strerror(result);
    // libcurl ends a transfer without an error when the server closes in the middle of a head:
    // the connection closed early, and the part of a head that came is no answer.
    if (result == CURLE_OK) err.detail = "the connection closed before the answer's head ended";
    const bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
    if (s->head_sent) {
        err.kind = timed_out ? HttpErrorKind::Timeout : HttpErrorKind::Body;
        err.message = kBodyError;
    } else {
        err.kind = timed_out ? HttpErrorKind::Timeout : HttpErrorKind::Send;
        err.message = std::string(kSendError) + " for url (" + s->shown_url + ")";
        // An answer refused for its head says why, in our words or libcurl's.
        if (const auto& refusal = s->head.refusal()) {
            err.detail = *refusal;
            err.message += ": " + *refusal;
        } else if (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL) {
            err.message += ": " + err.detail;
        }
    }
    if (s->callbacks.on_error) deliver(*s, [&] { s->callbacks.on_error(err); });
}

void Reactor::run() {
    for (;;) {
        std::deque<std::shared_ptr<HttpTransfer::State>> adds, removes, resumes;
        {
            std::lock_guard lk(m);
            if (stopping) break;
            adds.swap(to_add);
            removes.swap(to_remove);
            resumes.swap(to_resume);
        }
        for (auto& s : removes) detach(s);
        for (auto& s : adds) start(s);
        for (auto& s : resumes) {
            const bool on_multi = std::find(active.begin(), active.end(), s) != active.end();
            if (on_multi && !s->aborted.load()) curl_easy_pause(s->easy, CURLPAUSE_CONT);
        }

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            HttpTransfer::State* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            const CURLcode result = msg->data.result;
            auto it = std::find_if(active.begin(), active.end(),
                                   [&](const auto& p) { return p.get() == raw; });
            if (it == active.end()) continue;
            auto keep = *it;
            finish(keep, result);
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: everything still open or queued is dropped without callbacks. The
    // callbacks themselves go too, since they may hold what holds the transfer.
    std::vector<std::shared_ptr<HttpTransfer::State>> dropped(active.begin(), active.end());
    {
        std::lock_guard lk(m);
        dropped.insert(dropped.end(), to_add.begin(), to_add.end());
        to_add.clear();
        to_remove.clear();
    }
    for (auto& s : dropped) {
        HttpCallbacks callbacks;
        {
            std::lock_guard lk(s->callback_mutex);
            s->aborted = true;
            callbacks = std::move(s->callbacks);
        }
        detach(s);
    }
}

// ---- public API ----------------------------------------------------------------------------

void HttpTransfer::abort() const {
    if (!state_) return;
    auto reactor = state_->reactor.lock();
    const bool on_reactor = reactor && std::this_thread::get_id() == reactor->thread_id;
    if (on_reactor) {
        // A callback of this thread may hold another transfer's lock; none of ours runs now.
        state_->aborted = true;
    } else {
        std::lock_guard lk(state_->callback_mutex);
        state_->aborted = true;
    }
    if (!reactor) return;
    {
        std::lock_guard lk(reactor->m);
        reactor->to_remove.push_back(state_);
    }
    reactor->wake();
}

void HttpTransfer::resume() const {
    if (!state_) return;
    auto reactor = state_->reactor.lock();
    if (!reactor) return;
    {
        std::lock_guard lk(reactor->m);
        reactor->to_resume.push_back(state_);
    }
    reactor->wake();
}

struct HttpClient::Impl {
    std::shared_ptr<Reactor> reactor;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
    static ProxyEnvOnce global_init;
    auto reactor = std::make_shared<Reactor>();
    reactor->multi = multi_init_cloexec();
    if (!reactor->multi) return std::unexpected(std::string("libcurl could not be set up"));
    try {
        reactor->thread = std::thread([r = reactor] { r->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    reactor->thread_id = reactor->thread.get_id();
    auto impl = std::make_unique<Impl>();
    impl->reactor = std::move(reactor);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() {
    auto& r = impl_->reactor;
    {
        std::lock_guard lk(r->m);
        r->stopping = true;
    }
    r->wake();
    if (!r->thread.joinable()) return;
    if (r->thread.get_id() == std::this_thread::get_id()) {
        r->thread.detach();  // dropped from one of its own callbacks; the thread ends by itself
    } else {
        r->thread.join();
    }
}

HttpTransfer HttpClient::submit(HttpRequest request, HttpCallbacks callbacks) {
    auto s = std::make_shared<HttpTransfer::State>();
    s->self = s;
    s->reactor = impl_->reactor;
    s->request = std::move(request);
    s->callbacks = std::move(callbacks);
    validate(*s);
    {
        std::lock_guard lk(impl_->reactor->m);
        impl_->reactor->to_add.push_back(s);
    }
    impl_->reactor->wake();
    return HttpTransfer(s);
}

HttpOutcome HttpClient::collect(HttpRequest request, std::stop_token st) {
    struct Shared {
        std::mutex m;
        std::condition_variable_any cv;
        bool done = false;
        HttpOutcome outcome;
    };
    auto shared = std::make_shared<Shared>();
    HttpCallbacks cb;
    cb.on_head = [shared](const HttpHead& h) {
        std::lock_guard lk(shared->m);
        shared->outcome.head = h;
    };
    cb.on_body = [shared](std::string_view piece) {
        std::lock_guard lk(shared->m);
        shared->outcome.body.append(piece);
        return true;
    };
    auto settle = [shared](std::optional<HttpError> e) {
        {
            std::lock_guard lk(shared->m);
            shared->outcome.error = std::move(e);
            shared->done = true;
        }
        shared->cv.notify_all();
    };
    cb.on_end = [settle] { settle(std::nullopt); };
    cb.on_error = [settle](const HttpError& e) { settle(e); };

    HttpTransfer t = submit(std::move(request), std::move(cb));
    std::unique_lock lk(shared->m);
    if (!shared->cv.wait(lk, st, [&] { return shared->done; })) {
        lk.unlock();
        t.abort();
        HttpOutcome cancelled;
        cancelled.error = HttpError{HttpErrorKind::Send, "cancelled", "cancelled"};
        return cancelled;
    }
    return std::move(shared->outcome);
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(HttpRequest request, std::stop_token st) {
    HttpOutcome outcome = collect(std::move(request), std::move(st));
    if (outcome.error) return std::unexpected(std::move(*outcome.error));
    return HttpResponse{outcome.head.value_or(HttpHead{}), std::move(outcome.body)};
}

}  // namespace qv
