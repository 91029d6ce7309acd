// Which kept-alive connection a request may go out on. libcurl picks the connection for each
// request itself and names it to us only by its addresses, just before the request goes out: the
// guard keeps what it needs to judge it then.
//
// Reactor thread only: the guard is the HTTP client's reactor's, like the transfers it judges.
#pragma once

#include <curl/curl.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace qv::http_reuse {

// Whether the connection a transfer holds negotiated HTTP/2 as its TLS session began. libcurl
// takes a status line that names HTTP/2 at its word and may then multiplex the connection; on any
// other connection such a line answers nothing.
bool negotiated_http2(CURL* easy);

class ConnectionGuard {
  public:
    // Just before `easy`'s request goes out on the connection libcurl chose for it, given by its
    // addresses as the pre-request callback has them; `others` are the easy handles of the other
    // transfers under way. False: the request must not go out there, and is to be sent again on a
    // new connection (libcurl closes a connection whose request a callback aborted).
    bool before_request(CURL* easy, const std::vector<CURL*>& others, const char* peer_ip,
                        const char* local_ip, int peer_port, int local_port);
    // After a transfer completed: a connection kept after an HTTP/1 answer is known from now on by
    // its addresses, so that it can be looked at before it carries another request.
    void remember_http1(CURL* easy);
    // libcurl's close-socket callback, with the guard as its data.
    static int close_socket(void* guard, curl_socket_t fd);

  private:
    bool shared_http1_tls(CURL* easy, const std::vector<CURL*>& others) const;
    curl_socket_t http1_socket(const std::string& key);
    void forget_socket(curl_socket_t fd);

    // Connections that carried an HTTP/1 answer, by their addresses: libcurl names a connection
    // it is about to use again only by those.
    std::unordered_map<std::string, curl_socket_t> http1_by_key_;
    std::unordered_map<curl_socket_t, std::string> http1_key_of_;
};

}  // namespace qv::http_reuse
