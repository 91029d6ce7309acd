// The shell check's exchange on the sandbox agent's terminal socket (plain TCP, no TLS).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <glib.h>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/base64.h"
#include "base/url.h"
#include "base/utf8.h"
#include "selftest/internal.h"

namespace qv::selftest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Decodes one UTF-8 character at `i` (the text is valid UTF-8); advances `i`.
char32_t next_char(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; the text is assumed valid, so any byte from 0x80 up that is
    // below 0xE0 counts as a two-byte lead. Example: C3 A9 has length 2 and gives (0x03 << 6) |
    // 0x29 = U+00E9.
    const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The bound stops at the end of a cut-short sequence, but i still advances by the full length,
    // past the end, which ends the caller's loop.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += len;
    return c;
}

// Characters shown as \u{..}: every combining mark, and every character that is not printable:
// controls, format characters, unassigned and private-use code points, surrogates, line and
// paragraph separators, and every space but the plain one, which a reader could not tell apart
// from it. Unicode's own tables decide, as GLib carries them.
bool escaped(char32_t c) {
    // Marks are tested first, so they are escaped whatever their general category.
    if (g_unichar_ismark(c)) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_UNASSIGNED:
        case G_UNICODE_PRIVATE_USE:
        case G_UNICODE_SURROGATE:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            return true;
        case G_UNICODE_SPACE_SEPARATOR:
            return c != ' ';
        default:
            return false;
    }
}

// Encodes in the same layout next_char decodes. Example: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_control_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is allowed, but every other C0 control and DEL is refused, so a token holding "\n" never
    // reaches the handshake header.
    return (b < 0x20 && b != '\t') || b == 0x7F;
}

// Runs one asynchronous operation on `ioc` until it completes, `deadline` passes or `st` is
// stopped; in the two last cases the socket is closed so the operation ends, and the answer is
// a time-out (or cancellation) error.
template <class Cancel, class Start>
beast::error_code run_op(asio::io_context& ioc, Cancel cancel, Clock::time_point deadline,
                         std::stop_token st, Start start) {
    // The handler sets these only from inside ioc.run_for on this thread, so they need no lock.
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    // Needed because an earlier run that ran out of work leaves the context stopped, and a stopped
    // context runs nothing.
    ioc.restart();
    while (!done) {
        if (st.stop_requested() || Clock::now() >= deadline) {
            // Cancelling closes the resolver or socket, and up to 5 s more of running lets the
            // cancelled handler finish, so it cannot fire later into locals that no longer exist.
            cancel();
            ioc.restart();
            ioc.run_for(std::chrono::seconds(5));
            // A stop wins over the deadline. Callers compare against these two codes to stop
            // trying further endpoints.
            return st.stop_requested() ? beast::error_code(asio::error::operation_aborted)
                                       : beast::error_code(beast::error::timeout);
        }
        // Runs at most 100 ms at a time, so the stop token and the deadline are checked at least
        // that often.
        const auto slice =
            std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(100));
        ioc.run_for(slice);
        // The context stops whenever it runs out of work, and the restart lets the next slice run.
        if (ioc.stopped()) ioc.restart();
    }
    return result;
}

std::string ec_text(const beast::error_code& ec) { return ec.message(); }

}  // namespace

std::optional<std::string> terminal_url(const Json& token_reply) {
    if (!token_reply.is_object() || !token_reply.contains("url") ||
        !token_reply["url"].is_string()) {
        return std::nullopt;
    }
    std::string url = without_trailing_slashes(token_reply["url"].get<std::string>());
    if (auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
    return url + "/_quarnvale/terminal";
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const char32_t c = next_char(text, i);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case 0:
                out += "\\0";
                continue;
            default:
                break;
        }
        if (escaped(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    return out + "\"";
}

// Joins every line holding the marker, in order. For output "quarnvale-42\r\n$ " the result is
// "quarnvale-42".
std::string marker_lines(std::string_view printed) {
    std::string result;
    bool first = true;
    size_t start = 0;
    while (start < printed.size()) {
        size_t end = printed.find('\n', start);
        std::string_view line = printed.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.find(kMarker) != std::string_view::npos) {
            if (!first) result += " | ";
            result += line;
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

std::expected<std::string, std::string> check_terminal(const Json& token_reply,
                                                       const SelfTestTiming& timing,
                                                       std::stop_token st) {
    auto ws_url = terminal_url(token_reply);
    if (!ws_url) return std::unexpected(std::string("token has no url"));
    auto parsed = parse_url(*ws_url);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->host || parsed->host->empty()) return std::unexpected(std::string("empty host"));

    std::string token;
    if (token_reply.contains("token") && token_reply["token"].is_string()) {
        token = token_reply["token"].get<std::string>();
    }
    // Two subprotocols are offered, and the token travels in the second, so the whole list has to
    // be a valid header value, which is checked next.
    const std::string protocols = "quarnvale, quarnvale-token." + token;
    if (std::any_of(protocols.begin(), protocols.end(), is_control_byte)) {
        return std::unexpected(std::string("token is not a header value"));
    }
    auto refused = [&](const std::string& why) {
        return std::unexpected("terminal " + *ws_url + ": " + why);
    };
    if (parsed->scheme != "ws" && parsed->scheme != "wss") {
        return refused("URL scheme not supported: " + parsed->scheme);
    }
    std::string host = *parsed->host;
    // Strips the brackets of an IPv6 literal for the resolver: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Without an explicit port, ws uses 80 and wss uses 443.
    const uint16_t port = parsed->port.value_or(parsed->scheme == "ws" ? 80 : 443);
    std::string target = parsed->pathname() + parsed->search();

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    tcp::socket& socket = ws.next_layer();
    // A function, not a value: each network wait gets a full network_limit counted from when it
    // starts.
    const auto net_deadline = [&] { return Clock::now() + timing.network_limit; };
    tcp::resolver resolver(ioc);
    // Ends whatever is pending, so no handler outlives the wait that started it.
    const auto cancel = [&] {
        resolver.cancel();
        beast::error_code ignored;
        socket.close(ignored);
    };

    // Name resolution and the connection, bounded like every other network wait of the run.
    tcp::resolver::results_type endpoints;
    auto ec = run_op(ioc, cancel, net_deadline(), st, [&](auto handler) {
        resolver.async_resolve(host, std::to_string(port),
                               [&, handler](beast::error_code e, tcp::resolver::results_type r) {
                                   // The endpoints are stored before the handler runs, so they are
                                   // in place once run_op returns without error.
                                   endpoints = std::move(r);
                                   handler(e);
                               });
    });
    if (ec) return refused(ec_text(ec));
    // The endpoints one after the other, as a range connect tries them, each socket made
    // close-on-exec from the start: no program started meanwhile may hold the connection.
    ec = asio::error::not_found;
    // One deadline is shared by every endpoint's connect attempt.
    const auto connect_deadline = net_deadline();
    for (const auto& entry : endpoints) {
        const tcp::endpoint endpoint = entry.endpoint();
        beast::error_code ignored;
        // Closes the socket left over from the previous endpoint's failed attempt before a new one
        // is made.
        socket.close(ignored);
        const int fd =
            ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            ec = beast::error_code(errno, asio::error::get_system_category());
            continue;
        }
        // assign reports failure through its error code, and the descriptor, not taken over by the
        // socket, is closed here.
        if (socket.assign(endpoint.protocol(), fd, ec)) {
            ::close(fd);
            continue;
        }
        ec = run_op(ioc, cancel, connect_deadline, st, [&](auto handler) {
            socket.async_connect(endpoint, [handler](beast::error_code e) { handler(e); });
        });
        // A time-out or a stop ends the loop, since the shared deadline and the stop apply to
        // every endpoint; any other error moves on to the next endpoint.
        if (!ec || ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
    }
    if (ec) return refused(ec_text(ec));
    // wss is refused only after a connection has been made, so an unreachable host reports its
    // connect error first.
    if (parsed->scheme == "wss") {
        return refused("this client speaks unencrypted connections only");
    }

    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type response;
    ec = run_op(ioc, cancel, net_deadline(), st, [&](auto handler) {
        ws.async_handshake(response, parsed->host_and_port(), target,
                           [handler](beast::error_code e) { handler(e); });
    });
    if (ec) return refused(ec_text(ec));
    const auto chosen = response[beast::http::field::sec_websocket_protocol];
    // The server has to pick one of the two offered names. An absent header reads as empty text
    // and is refused.
    if (chosen != "quarnvale" && chosen != "quarnvale-token." + token) {
        return refused("the server did not choose an offered subprotocol");
    }

    // Every message below goes out as a text frame of compact JSON.
    ws.text(true);
    auto send = [&](const Json& message) {
        const std::string text = to_compact(message);
        return run_op(ioc, cancel, net_deadline(), st, [&](auto handler) {
            ws.async_write(asio::buffer(text),
                           [handler](beast::error_code e, size_t) { handler(e); });
        });
    };
    Json resize = Json::object();
    resize["type"] = "resize";
    resize["cols"] = 100;
    resize["rows"] = 30;
    // The resize goes before the input, so the shell has its size before the command arrives.
    if (auto e = send(resize)) return std::unexpected(ec_text(e));
    Json input = Json::object();
    input["type"] = "stdin";
    // The marker is spelled as arithmetic, so the terminal's echo of the typed line never contains
    // "quarnvale-42"; only the shell's output of 6*7 does.
    input["bytes"] = base64_encode("echo quarnvale-$((6*7))\n");
    if (auto e = send(input)) return std::unexpected(ec_text(e));

    std::string printed;
    // A single deadline, terminal_read (60 s by default), covers the whole read loop rather than
    // each frame.
    const auto deadline = Clock::now() + timing.terminal_read;
    for (;;) {
        beast::flat_buffer buffer;
        ec = run_op(ioc, cancel, deadline, st, [&](auto handler) {
            ws.async_read(buffer, [handler](beast::error_code e, size_t) { handler(e); });
        });
        if (ec) {
            return std::unexpected("the terminal never answered; it printed: " +
                                   quoted_text(printed));
        }
        // Binary frames, text that is not JSON, frames without string bytes and bad base64 add
        // nothing to the text and are skipped.
        if (!ws.got_text()) continue;
        auto frame = parse_json_strict(beast::buffers_to_string(buffer.data()));
        if (!frame) continue;
        if (frame->is_object() && frame->contains("bytes") && (*frame)["bytes"].is_string()) {
            if (auto bytes = base64_decode_strict((*frame)["bytes"].get<std::string>())) {
                printed += utf8_lossy(*bytes);
            }
        }
        // Searches all the text gathered so far, so a marker split across two frames is still
        // found.
        if (printed.find(kMarker) != std::string::npos) break;
    }

    // A close frame without payload, masked as a client's must be; the peer's answer is not
    // awaited, the connection is simply dropped afterwards.
    std::random_device rd;
    // The four mask bytes come from this value, highest byte first. With no payload, nothing is
    // masked by them.
    const unsigned mask = rd();
    const unsigned char close_frame[6] = {0x88,
                                          0x80,
                                          static_cast<unsigned char>(mask >> 24),
                                          static_cast<unsigned char>(mask >> 16),
                                          static_cast<unsigned char>(mask >> 8),
                                          static_cast<unsigned char>(mask)};
    (void)run_op(ioc, cancel, net_deadline(), st, [&](auto handler) {
        // The frame goes straight onto the TCP socket beneath the websocket stream, and its result
        // is ignored.
        asio::async_write(socket, asio::buffer(close_frame),
                          [handler](beast::error_code e, size_t) { handler(e); });
    });
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Only the lines holding the marker are returned, and they become the shell step's detail.
    return marker_lines(printed);
}

}  // namespace qv::selftest
