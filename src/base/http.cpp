#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/http_framing.h"
#include "base/url.h"

namespace qv {

namespace {

using http_head::ascii_lower;
using http_head::iequals;
using http_head::trim_ows;

constexpr const char* kBuilderError = "builder error";
constexpr const char* kSendError = "error sending request";
constexpr const char* kBodyError = "error decoding response body";

// A header name must be a token: visible ASCII without separators.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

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
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.insert(fd);
    }
    ::closedir(dir);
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

// A connection's addresses in the form libcurl gives them to the pre-request callback: local
// address and port, then the peer's.
std::string address_key(std::string_view local_ip, long local_port, std::string_view peer_ip,
                        long peer_port) {
    std::string key;
    key.append(local_ip).append(" ").append(std::to_string(local_port));
    key.append(" ").append(peer_ip).append(" ").append(std::to_string(peer_port));
    return key;
}

std::optional<std::pair<std::string, long>> ip_and_port(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return std::nullopt;
        return std::pair<std::string, long>{text, ntohs(in.sin_port)};
    }
    if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return std::nullopt;
        return std::pair<std::string, long>{text, ntohs(in6.sin6_port)};
    }
    return std::nullopt;
}

// The same key for a connected socket.
std::optional<std::string> socket_key(curl_socket_t fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return std::nullopt;
    }
    const auto l = ip_and_port(local);
    const auto p = ip_and_port(peer);
    if (!l || !p) return std::nullopt;
    return address_key(l->first, l->second, p->first, p->second);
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
    enum class HeadPart {
        StatusLine,  // a request went out, or an interim answer ended: a head begins
        Fields,      // its fields, up to the line that ends it
        Over,  // the final head of the request ended: header lines now are its body's trailers
    };
    http_head::StatusLine pending_status;
    HeaderPairs pending_headers;
    bool head_sent = false;
    HeadPart head_part = HeadPart::StatusLine;
    bool head_whole = false;     // the last final head came to its end
    bool line_left_out = false;  // the last header line was not a header: its folded lines go too
    bool end_at_head = false;    // a HEAD request with a body: libcurl would wait for a body
    bool ended_at_head = false;  // ... and the head has come
    std::optional<std::string> refusal;  // why the answer was refused at its head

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

    // Connections that carried an HTTP/1 answer, by their addresses: libcurl names a connection
    // it is about to use again only by those. Reactor thread only (or its end, once alone).
    std::unordered_map<std::string, curl_socket_t> http1_by_key;
    std::unordered_map<curl_socket_t, std::string> http1_key_of;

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

    bool shared_http1_tls(const HttpTransfer::State& s);
    void remember_http1(CURL* easy);
    curl_socket_t http1_socket(const std::string& key);
    void forget_socket(curl_socket_t fd);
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
    head.status = static_cast<uint16_t>(s.pending_status.code);
    head.headers = std::move(s.pending_headers);
    if (s.callbacks.on_head) deliver(s, [&] { s.callbacks.on_head(head); });
}

// The TLS session of the connection a transfer holds; none on a plain connection or when the
// transfer holds none.
const void* tls_session_of(CURL* easy) {
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls) return nullptr;
    return tls->internals;
}

// Whether the connection negotiated HTTP/2 as its TLS session began. libcurl takes a status line
// that names HTTP/2 at its word and may then multiplex the connection; on any other connection
// such a line answers nothing.
bool negotiated_http2(CURL* easy) {
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls ||
        tls->backend != CURLSSLBACKEND_OPENSSL || !tls->internals) {
        return false;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &protocol, &length);
    return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

// Whether libcurl read the head it acts on as the status line judged here: the same code and
// protocol version. Where the two readings differ, judging one would leave the other in charge.
bool libcurl_reads_alike(CURL* easy, const http_head::StatusLine& status) {
    long code = 0, version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    const long judged = status.version == "HTTP/1.0"   ? CURL_HTTP_VERSION_1_0
                        : status.version == "HTTP/1.1" ? CURL_HTTP_VERSION_1_1
                                                       : CURL_HTTP_VERSION_2_0;
    return code == status.code && version == judged;
}

// The line that ends a head (after 1xx or a followed redirect, another head follows). Interim
// answers and redirects that will be followed are skipped. Only an answer framed soundly gives its
// connection back.
size_t end_head(HttpTransfer::State& s, std::string_view line) {
    using HeadPart = HttpTransfer::State::HeadPart;
    // libcurl ends a head at any line that begins with CR or LF: what it then reads as the body
    // begins with the rest of the head.
    if (line != "\r\n" && line != "\n") {
        s.refusal = "the answer's head ends on a line that is not empty";
        return 0;  // libcurl ends the transfer and closes the connection
    }
    if (!libcurl_reads_alike(s.easy, s.pending_status)) {
        s.refusal = "the answer has an unusable status line";
        return 0;
    }
    auto framing = http_head::judge_framing(s.request.method, s.pending_status, s.pending_headers);
    if (framing.refusal) {
        s.refusal = std::move(framing.refusal);
        return 0;
    }
    if (framing.body == http_head::BodyFraming::Interim) {
        s.head_part = HeadPart::StatusLine;
        return line.size();
    }
    s.head_part = HeadPart::Over;
    if (!framing.reusable) curl_easy_setopt(s.easy, CURLOPT_FORBID_REUSE, 1L);
    s.head_whole = true;
    const long st = s.pending_status.code;
    if (s.request.options.follow_redirects && st >= 300 && st < 400) {
        const bool has_location = std::any_of(s.pending_headers.begin(), s.pending_headers.end(),
                                              [](const auto& h) { return h.first == "location"; });
        if (has_location) return line.size();
    }
    send_head(s);
    if (s.end_at_head) {
        s.ended_at_head = true;
        return 0;  // ends the transfer here; finish() reports it as complete
    }
    return line.size();
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
    using HeadPart = HttpTransfer::State::HeadPart;
    auto& s = *static_cast<HttpTransfer::State*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (s.head_part == HeadPart::Over || line.empty()) return len;  // trailers
    if (s.head_part == HeadPart::StatusLine) {
        // A new head (after 1xx or a followed redirect) replaces what came before.
        s.head_part = HeadPart::Fields;
        s.head_whole = false;
        s.pending_headers.clear();
        s.line_left_out = false;
        auto status = http_head::read_status_line(line, negotiated_http2(s.easy));
        if (!status) {
            s.refusal = "the answer has an unusable status line";
            return 0;  // libcurl ends the transfer; finish() reports it as a send error
        }
        s.pending_status = std::move(*status);
        return len;
    }
    if (line.front() == '\r' || line.front() == '\n') return end_head(s, line);
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continues the previous value, joined by one space. libcurl reads
        // a field from its first line alone, so a field that frames the body and goes on here
        // would be read two ways: such an answer is refused.
        if (!s.pending_headers.empty() && !s.line_left_out) {
            const std::string& name = s.pending_headers.back().first;
            if (name == "content-length" || name == "transfer-encoding") {
                s.refusal = "the answer's " + name + " is continued on a folded line";
                return 0;  // libcurl ends the transfer and closes the connection
            }
        }
        const std::string_view more = trim_ows(line);
        if (!s.pending_headers.empty() && !s.line_left_out && !more.empty()) {
            auto& v = s.pending_headers.back().second;
            if (!v.empty()) v += ' ';
            v += more;
        }
        return len;
    }
    // A name that is not a token (blanks, separators, bytes past ASCII, none at all) would make
    // the page refuse the whole answer: the line is left out, as browsers do.
    const auto colon = line.find(':');
    s.line_left_out = colon == std::string_view::npos || !is_token(line.substr(0, colon));
    if (s.line_left_out) return len;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    s.pending_headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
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

// Just before a request goes out on the connection libcurl chose for it. A connection that
// another transfer still holds, where it cannot carry two requests at once, is left to that
// transfer, and the request sent again on a new one. On a connection that carried an answer
// before, bytes already waiting there (or its end) cannot answer this request, which has not gone
// out: a server left them behind an earlier answer, and read now they would answer this call. The
// connection is closed instead and the request sent again on a new one.
int before_request(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto& s = *static_cast<HttpTransfer::State*>(user);
    s.head_part = HttpTransfer::State::HeadPart::StatusLine;  // the answer to this request
    auto reactor = s.reactor.lock();
    if (!reactor) return CURL_PREREQFUNC_OK;
    if (reactor->shared_http1_tls(s)) {
        s.stale_connection = true;
        return CURL_PREREQFUNC_ABORT;  // the connection stays with the transfer that holds it
    }
    const curl_socket_t fd =
        reactor->http1_socket(address_key(local_ip, local_port, peer_ip, peer_port));
    if (fd == CURL_SOCKET_BAD) return CURL_PREREQFUNC_OK;  // a new connection
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return CURL_PREREQFUNC_OK;
    }
    s.stale_connection = true;
    return CURL_PREREQFUNC_ABORT;  // libcurl closes the connection
}

int close_socket(void* reactor, curl_socket_t fd) {
    static_cast<Reactor*>(reactor)->forget_socket(fd);
    return ::close(fd);
}

void configure(HttpTransfer::State& s, const Url& url, Reactor& reactor) {
    CURL* e = s.easy;
    const HttpRequest& r = s.request;
    const HttpOptions& o = r.options;

    // A request sent again starts afresh.
    if (s.header_list) curl_slist_free_all(std::exchange(s.header_list, nullptr));
    s.pending_status = {};
    s.pending_headers.clear();
    s.head_part = HttpTransfer::State::HeadPart::StatusLine;
    s.head_whole = false;
    s.line_left_out = false;
    s.refusal.reset();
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
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &reactor);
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

// libcurl gives a connection that carries a request to another one as well when it takes the host
// for one that speaks HTTP/2, and an earlier answer's status line is enough for that: "HTTP/2" on
// a connection that negotiated HTTP/1.1 (refused here; closing that connection leaves the mark).
// A transfer that begins at a plain URL wants nothing above HTTP/1.1, so it never shares one. A
// TLS connection is known by its session, which a transfer reports only while it holds the
// connection: one that did not negotiate HTTP/2 and that another transfer still holds carries no
// second request.
bool Reactor::shared_http1_tls(const HttpTransfer::State& s) {
    const void* mine = tls_session_of(s.easy);
    if (!mine || negotiated_http2(s.easy)) return false;
    return std::any_of(active.begin(), active.end(), [&](const auto& other) {
        return other.get() != &s && other->easy && tls_session_of(other->easy) == mine;
    });
}

// A connection kept after an HTTP/1 answer is known from now on by its addresses, so that it can
// be looked at before it carries another request.
void Reactor::remember_http1(CURL* easy) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
    if (http1_key_of.contains(fd)) return;
    if (auto key = socket_key(fd)) {
        http1_by_key[*key] = fd;
        http1_key_of[fd] = std::move(*key);
    }
}

curl_socket_t Reactor::http1_socket(const std::string& key) {
    const auto it = http1_by_key.find(key);
    if (it == http1_by_key.end()) return CURL_SOCKET_BAD;
    const curl_socket_t fd = it->second;
    if (socket_key(fd) == key) return fd;
    forget_socket(fd);  // closed behind our back: the number now names something else
    return CURL_SOCKET_BAD;
}

void Reactor::forget_socket(curl_socket_t fd) {
    const auto it = http1_key_of.find(fd);
    if (it == http1_key_of.end()) return;
    http1_by_key.erase(it->second);
    http1_key_of.erase(it);
}

void Reactor::finish(const std::shared_ptr<HttpTransfer::State>& s, CURLcode result) {
    if (result == CURLE_OK) remember_http1(s->easy);
    detach(s);
    if (s->aborted.load() || s->body_refused) return;
    if (s->stale_connection && !s->head_sent) {
        // Nothing of the request went out: it goes again, on a connection of its own.
        s->stale_connection = false;
        s->fresh_connection = true;
        start(s);
        return;
    }
    if (result == CURLE_OK ? s->head_whole : s->ended_at_head) {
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
        if (s->refusal) {
            err.detail = *s->refusal;
            err.message += ": " + *s->refusal;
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
