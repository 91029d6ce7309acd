/*
 * Fetches a pinned file over HTTP and installs it only when its SHA-256 matches the pin, plus
 * small file helpers. download_pinned submits a request whose callbacks fill a shared Feed under
 * its mutex. The calling thread waits on the Feed's condition variable, first for the head, then
 * for each body piece, which it hashes and writes to the partial file. Only after the stream ends,
 * the file closes and the digest matches is the partial file renamed to the destination.
 */
#include "host/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Paths are bytes; the text shows bytes that are not UTF-8 as U+FFFD.
std::string display_path(const fs::path& p) { return utf8_lossy(p.native()); }

// What the reactor hands to the downloading task: one piece at a time. While a piece waits for
// the writer, the transfer is held, so a slow disk stops the network read instead of piling the
// download up in memory.
struct Feed {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<HttpHead> head;
    // Holds at most one piece: the task empties it with exchange before writing, and hold_body
    // parks the transfer while it is full.
    std::optional<std::string> piece;
    std::function<void()> resume;  // set while the transfer is held
    bool ended = false;
    std::optional<HttpError> error;
};

// The first content-length header decides. Anything but plain digits, or a number past the
// uint64_t range such as 20000000000000000000 (stoull throws), gives no total, and progress then
// reports none.
std::optional<uint64_t> content_length(const HttpHead& head) {
    for (const auto& [name, value] : head.headers) {
        if (name != "content-length") continue;
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        try {
            return std::stoull(value);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The file named is always `dest`, even when the failing write was to its partial file.
DownloadError write_error(const fs::path& dest, std::error_code ec) {
    DownloadError e;
    e.kind = DownloadError::Kind::Write;
    e.file = display_path(dest);
    e.error = ec.message();
    return e;
}

DownloadError request_error(const Pinned& pin, std::string text) {
    DownloadError e;
    e.kind = DownloadError::Kind::Request;
    e.url = pin.url;
    e.error = std::move(text);
    return e;
}

// Must be called right after the failing call, before anything else can change errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Loops over short writes and retries calls interrupted by a signal; on false, errno still holds
// the write's failure for the caller.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

DownloadError digest_mismatch(const Pinned& pin, std::string actual) {
    DownloadError e;
    e.kind = DownloadError::Kind::Digest;
    e.url = pin.url;
    e.actual = std::move(actual);
    e.expected = pin.sha256;
    return e;
}

}  // namespace

// Only the last dot counts: "a.tar.gz" becomes "a.tar.partial", "tool" becomes "tool.partial" and
// ".bashrc" becomes ".bashrc.partial".
fs::path partial_path(const fs::path& dest) {
    fs::path out = dest;
    std::string name = dest.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        name += ".partial";
    else
        name = name.substr(0, dot) + ".partial";
    out.replace_filename(name);
    return out;
}

std::error_code write_whole_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno_code();
    std::error_code ec;
    if (!write_all(fd, text)) ec = errno_code();
    // The file is closed even after a failed write; a close error is reported only when the write
    // itself succeeded.
    if (::close(fd) != 0 && !ec) ec = errno_code();
    return ec;
}

std::expected<void, DownloadError> file_sha256(const Pinned& pin, std::string_view contents) {
    std::string actual = sha256_hex(contents);
    if (equal_ignore_ascii_case(actual, pin.sha256)) return {};
    return std::unexpected(digest_mismatch(pin, std::move(actual)));
}

// A missing or unreadable file counts as not there.
bool have_pinned_file(const Pinned& pin, const fs::path& path) {
    const auto contents = read_whole_file(path);
    return contents && file_sha256(pin, *contents);
}

std::expected<void, DownloadError> download_pinned(const Pinned& pin, const fs::path& dest,
                                                   const std::string& detail,
                                                   const ProgressSink& progress,
                                                   std::stop_token st) {
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected(write_error(dest, ec));
    }

    // A client for this download alone: nothing of it is shared with the proxy's calls.
    auto client = HttpClient::create();
    if (!client) return std::unexpected(request_error(pin, client.error()));
    HttpClient& http = **client;

    HttpRequest request;
    request.url = pin.url;
    request.options.follow_redirects = true;
    request.options.max_redirects = 10;
    request.options.default_accept = false;
    auto feed = std::make_shared<Feed>();
    HttpCallbacks callbacks;
    callbacks.on_head = [feed](const HttpHead& head) {
        std::lock_guard lk(feed->m);
        feed->head = head;
        feed->cv.notify_all();
    };
    // When called while a piece still waits for the task, parks the transfer and keeps `resume`;
    // once the slot is empty, returning false lets reading go on.
    callbacks.hold_body = [feed](std::function<void()> resume) {
        std::lock_guard lk(feed->m);
        if (!feed->piece) return false;
        feed->resume = std::move(resume);
        return true;
    };
    callbacks.on_body = [feed](std::string_view piece) {
        std::lock_guard lk(feed->m);
        feed->piece.emplace(piece);
        feed->cv.notify_all();
        return true;
    };
    callbacks.on_end = [feed] {
        std::lock_guard lk(feed->m);
        feed->ended = true;
        feed->cv.notify_all();
    };
    callbacks.on_error = [feed](const HttpError& e) {
        std::lock_guard lk(feed->m);
        feed->error = e;
        feed->cv.notify_all();
    };
    HttpTransfer transfer = http.submit(std::move(request), std::move(callbacks));
    // Aborts the transfer on every return, early or normal; the callbacks hold the Feed by
    // shared_ptr, so it outlives this frame.
    struct Abort {
        HttpTransfer& t;
        ~Abort() { t.abort(); }
    } abort_on_exit{transfer};

    // The head.
    HttpHead head;
    {
        std::unique_lock lk(feed->m);
        feed->cv.wait(lk, st, [&] { return feed->head || feed->error || feed->ended; });
        // A stop wins even when the head has already come.
        if (st.stop_requested()) return std::unexpected(request_error(pin, "cancelled"));
        if (!feed->head) {
            return std::unexpected(
                request_error(pin, feed->error ? feed->error->text() : "no answer"));
        }
        head = *feed->head;
    }
    // A non-2xx answer is refused before the partial file is opened, so no file is touched.
    if (head.status < 200 || head.status > 299) {
        DownloadError e;
        e.kind = DownloadError::Kind::Status;
        e.url = pin.url;
        e.status = head.status;
        return std::unexpected(std::move(e));
    }
    std::optional<uint64_t> total = content_length(head);

    const fs::path partial = partial_path(dest);
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(write_error(dest, errno_code()));
    // Holds fd by reference, so setting fd to -1 before the explicit close keeps it from being
    // closed twice.
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};

    Sha256 hash;
    uint64_t done = 0;
    for (;;) {
        std::optional<std::string> piece;
        std::function<void()> resume;
        bool ended = false;
        std::optional<HttpError> error;
        {
            std::unique_lock lk(feed->m);
            feed->cv.wait(lk, st, [&] { return feed->piece || feed->ended || feed->error; });
            if (st.stop_requested()) return std::unexpected(request_error(pin, "cancelled"));
            // Taking the piece and resume together under the lock empties the slot, so hold_body
            // no longer parks the transfer for it.
            piece = std::exchange(feed->piece, std::nullopt);
            resume = std::exchange(feed->resume, nullptr);
            ended = feed->ended;
            error = feed->error;
        }
        // The next piece may come while this one is written.
        if (resume) resume();
        // The piece is written before error and end are checked, so data that came just before
        // either is not lost.
        if (piece) {
            hash.update(*piece);
            if (!write_all(fd, *piece)) return std::unexpected(write_error(dest, errno_code()));
            uint64_t next = done + piece->size();
            // Example: going from 8,000,000 to 8,500,000 bytes passes 8,388,608 (8 MiB), so
            // progress reports 8,500,000; pieces within one 8 MiB span report nothing.
            if (crosses_progress_step(done, next))
                progress(Progress{"download", detail, next, total});
            done = next;
        }
        if (error) return std::unexpected(request_error(pin, error->text()));
        // The end comes after the last piece, which this pass has written.
        if (ended) break;
    }
    // Writes go straight to the kernel, so there is nothing to flush; close reports late errors.
    int to_close = std::exchange(fd, -1);
    if (::close(to_close) != 0) return std::unexpected(write_error(dest, errno_code()));

    auto digest = hash.finish();
    std::string actual = to_hex(digest);
    // The pin's hex is compared ignoring ASCII case, so an uppercase pin matches; on a mismatch
    // the partial file is removed and `dest` is left as it was.
    if (!equal_ignore_ascii_case(actual, pin.sha256)) {
        fs::remove(partial, ec);
        return std::unexpected(digest_mismatch(pin, std::move(actual)));
    }
    // The name `dest` appears only now, for a complete and verified file.
    fs::rename(partial, dest, ec);
    if (ec) return std::unexpected(write_error(dest, ec));
    return {};
}

}  // namespace qv
