// URL parsing as web browsers do it (the WHATWG URL Standard): schemes, credentials, hosts
// (domain names through IDNA, IPv4 in all its legacy forms, IPv6), ports, paths with dot
// segments resolved, query and fragment, plus origins and serialisation.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct Url {
    enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: IPv6 in brackets, domains in ASCII
    HostKind host_kind = HostKind::None;
    std::optional<uint16_t> port;  // absent when it is the scheme's default
    bool opaque_path = false;
    std::vector<std::string> path;  // segments, when the path is not opaque
    std::string opaque;             // the path, when it is opaque
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    std::string href() const;
    // The serialised origin: "scheme://host[:port]", or "null" for an opaque origin.
    std::string origin() const;

    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host.value_or(""); }
    std::string host_and_port() const;
    std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
};

// Parses `input`, relative to `base` when given. The error is the parser's message, one of
// "relative URL without a base", "relative URL with a cannot-be-a-base base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name".
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21), if it has one.
std::optional<uint16_t> default_port(std::string_view scheme);

// Same origin: both URLs have tuple origins (http, https, ws, wss, ftp) with equal scheme, host
// and port (the default port when none is given). Any other URL's origin is opaque and equals
// nothing.
bool same_origin(const Url& a, const Url& b);

}  // namespace qv
