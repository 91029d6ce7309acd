/*
 * Turns HTTP status codes into "code phrase" text and renders DownloadError and CommandError
 * values as one-line messages, each shaped by the error's kind. The factory functions fill only
 * the fields that their kind's text uses.
 */
#include "host/errors.h"

#include <utility>

namespace qv {

namespace {

struct Reason {
    uint16_t code;
    const char* phrase;
};

// HTTP reason phrases, searched front to back by status_with_reason; the order of the rows carries
// no meaning.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// Example: 404 gives "404 Not Found"; a code with no row, such as 299, gives "299 <unknown status
// code>".
std::string status_with_reason(uint16_t status) {
    for (const auto& r : kReasons)
        if (r.code == status) return std::to_string(status) + " " + r.phrase;
    return std::to_string(status) + " <unknown status code>";
}

// Example: a Status error for 503 reads "<url> answered 503 Service Unavailable"; a Digest error
// shows the computed hex before the pinned one.
std::string DownloadError::text() const {
    switch (kind) {
        case Kind::Request:
            return "downloading " + url + ": " + error;
        case Kind::Status:
            return url + " answered " + status_with_reason(status);
        case Kind::Digest:
            return url + " has SHA-256 " + actual + ", but this build pins " + expected;
        case Kind::Write:
            return "writing " + file + ": " + error;
    }
    // Reached only for a kind value outside the enumeration, giving empty text.
    return {};
}

std::string CommandError::text() const {
    switch (kind) {
        case Kind::Download:
            // A Download error built without a DownloadError yields empty text rather than
            // dereferencing nothing.
            return download ? download->text() : std::string();
        case Kind::Io:
            return context + ": " + error;
        case Kind::Failed:
            // Example: context "quarnvale doctor", status "exit 1" and output "boom" read
            // "quarnvale doctor failed (exit 1): boom".
            return context + " failed (" + status + "): " + output;
        case Kind::Message:
            return message;
    }
    return {};
}

// Keeps only the error code's message text, not the code itself.
CommandError CommandError::io(std::string_view context, std::error_code ec) {
    CommandError e;
    e.kind = Kind::Io;
    e.context = context;
    e.error = ec.message();
    return e;
}

CommandError CommandError::failed(std::string_view context, std::string status,
                                  std::string output) {
    CommandError e;
    e.kind = Kind::Failed;
    e.context = context;
    e.status = std::move(status);
    e.output = std::move(output);
    return e;
}

CommandError CommandError::msg(std::string text) {
    CommandError e;
    e.kind = Kind::Message;
    e.message = std::move(text);
    return e;
}

// Wraps a download failure so command paths can return one error type; its text is the
// DownloadError's own.
CommandError CommandError::from(DownloadError d) {
    CommandError e;
    e.kind = Kind::Download;
    e.download = std::move(d);
    return e;
}

}  // namespace qv
