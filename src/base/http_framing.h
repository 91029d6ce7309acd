// Reading an answer's head: its status line, and where its body ends on the connection. An answer
// whose framing leaves doubt is read as far as it can be, and its connection is not used again:
// bytes a server left behind it would be read as the answer to the next request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace qv::http_head {

char ascii_lower(char c);
bool iequals(std::string_view a, std::string_view b);
// Without the blanks (and line end) around it.
std::string_view trim_ows(std::string_view s);

struct StatusLine {
    std::string version;  // "HTTP/1.0", "HTTP/1.1", or "HTTP/2"
    long code = 0;
};

// The protocol and three-digit code of a status line ("HTTP/1.1 200 OK"), read strictly: the
// protocol as written in RFC 9112, letter case and all ("HTTP/2" only on a connection that
// negotiated HTTP/2, where libcurl writes that line itself), one space, three digits, then a space
// or the line's end. Any other line is unusable: libcurl reads some of them otherwise (a lower-case
// name as a 200 whose body runs until the close, "HTTP/2" as a connection it may multiplex).
std::optional<StatusLine> read_status_line(std::string_view line, bool http2);

enum class BodyFraming {
    Interim,     // a 1xx answer: the final head follows
    None,        // HEAD, 204, 304
    Chunked,     // chunked is the last transfer coding
    Length,      // content-length
    UntilClose,  // HTTP/1 without either: the body ends when the server closes
    Stream,      // HTTP/2: the body ends with its stream
};

struct Framing {
    BodyFraming body = BodyFraming::UntilClose;
    // The head leaves no doubt where the answer ends: its connection may carry another request.
    bool reusable = false;
    // Why the answer cannot be read as sent; it is then refused and its connection closed.
    std::optional<std::string> refusal;
};

// Judges a head by RFC 9112's rules for the message body length, in their order. `method` is the
// request's; `headers` have lower-case names.
Framing judge_framing(std::string_view method, const StatusLine& status,
                      const HeaderPairs& headers);

}  // namespace qv::http_head
