// The error types of the host environment. text() is what the user reads. Plain values: safe
// to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qv {

// The failure of a pinned download.
struct DownloadError {
    enum class Kind { Request, Status, Digest, Write };
    Kind kind = Kind::Request;
    std::string url;       // Request, Status, Digest: the pinned URL
    std::string error;     // Request: the HTTP client's text; Write: the system's text
    uint16_t status = 0;   // Status
    std::string actual;    // Digest: the digest found
    std::string expected;  // Digest: the pinned digest, as pinned
    std::string file;      // Write: the destination path as displayed

    std::string text() const;
};

// "404 Not Found", or "599 <unknown status code>".
std::string status_with_reason(uint16_t status);

// The one error type of the host environment.
struct CommandError {
    enum class Kind { Download, Io, Failed, Message };
    Kind kind = Kind::Message;
    std::optional<DownloadError> download;
    std::string context;  // Io, Failed
    std::string error;    // Io: the system's error text
    std::string status;   // Failed: the rendered exit status
    std::string output;   // Failed
    std::string message;  // Message

    std::string text() const;

    static CommandError io(std::string_view context, std::error_code ec);
    static CommandError failed(std::string_view context, std::string status, std::string output);
    static CommandError msg(std::string text);
    static CommandError from(DownloadError e);
};

}  // namespace qv
