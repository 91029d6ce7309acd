#include "base/http_reuse.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::http_reuse {

namespace {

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

// The TLS session of the connection a transfer holds; none on a plain connection or when the
// transfer holds none.
const void* tls_session_of(CURL* easy) {
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || !tls) return nullptr;
    return tls->internals;
}

}  // namespace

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

// A connection that another transfer still holds, where it cannot carry two requests at once, is
// left to that transfer. On a connection that carried an answer before, bytes already waiting
// there (or its end) cannot answer this request, which has not gone out: a server left them behind
// an earlier answer, and read now they would answer this call.
bool ConnectionGuard::before_request(CURL* easy, const std::vector<CURL*>& others,
                                     const char* peer_ip, const char* local_ip, int peer_port,
                                     int local_port) {
    if (shared_http1_tls(easy, others)) return false;
    const curl_socket_t fd = http1_socket(address_key(local_ip, local_port, peer_ip, peer_port));
    if (fd == CURL_SOCKET_BAD) return true;  // a new connection
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// libcurl gives a connection that carries a request to another one as well when it takes the host
// for one that speaks HTTP/2, and an earlier answer's status line is enough for that: "HTTP/2" on
// a connection that negotiated HTTP/1.1 (refused by the head's reader; closing that connection
// leaves the mark). A transfer that may reach a plain URL wants nothing above HTTP/1.1, so it never
// shares one. A TLS connection is known by its session, which a transfer reports only while it
// holds the connection: one that did not negotiate HTTP/2 and that another transfer still holds
// carries no second request.
bool ConnectionGuard::shared_http1_tls(CURL* easy, const std::vector<CURL*>& others) const {
    const void* mine = tls_session_of(easy);
    if (!mine || negotiated_http2(easy)) return false;
    return std::any_of(others.begin(), others.end(),
                       [&](CURL* other) { return tls_session_of(other) == mine; });
}

void ConnectionGuard::remember_http1(CURL* easy) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    long version = 0;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
    if (http1_key_of_.contains(fd)) return;
    if (auto key = socket_key(fd)) {
        http1_by_key_[*key] = fd;
        http1_key_of_[fd] = std::move(*key);
    }
}

int ConnectionGuard::close_socket(void* guard, curl_socket_t fd) {
    static_cast<ConnectionGuard*>(guard)->forget_socket(fd);
    return ::close(fd);
}

curl_socket_t ConnectionGuard::http1_socket(const std::string& key) {
    const auto it = http1_by_key_.find(key);
    if (it == http1_by_key_.end()) return CURL_SOCKET_BAD;
    const curl_socket_t fd = it->second;
    if (socket_key(fd) == key) return fd;
    forget_socket(fd);  // closed behind our back: the number now names something else
    return CURL_SOCKET_BAD;
}

void ConnectionGuard::forget_socket(curl_socket_t fd) {
    const auto it = http1_key_of_.find(fd);
    if (it == http1_key_of_.end()) return;
    http1_by_key_.erase(it->second);
    http1_key_of_.erase(it);
}

}  // namespace qv::http_reuse
