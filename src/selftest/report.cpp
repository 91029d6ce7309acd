// The self-test's report and console lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/pins.h"
#include "selftest/internal.h"

namespace qv::selftest {

namespace {

// One write call per line, so lines from elsewhere never land inside ours.
void print_line(const std::string& line) {
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        // An interrupted write is retried. Any other error, or a write of zero bytes, gives up and
        // drops the rest of the line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

}  // namespace

uint64_t elapsed_ms(Clock::time_point from, Clock::time_point to) {
    // A to that is not later than from gives 0, so the unsigned result never wraps.
    if (to <= from) return 0;
    // The cast truncates, so 1999 microseconds count as 1 ms.
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Json new_report(const Layer& layer) {
    Json report = Json::object();
    report["platform"] = "linux";
    report["arch"] = std::string(build_arch());
    report["layer"] = std::string(layer.name());
    report["steps"] = Json::array();
    return report;
}

void record_step(Json& report, std::string_view name, Clock::time_point start, Json detail) {
    const uint64_t ms = elapsed_ms(start);
    print_line("[self-test] " + std::string(name) + ": " + std::to_string(ms) + " ms " +
               to_compact(detail) + "\n");
    Json step = Json::object();
    step["step"] = std::string(name);
    step["ms"] = ms;
    step["detail"] = std::move(detail);
    // The report has to hold a "steps" array, as new_report sets up, and steps are appended in the
    // order they are recorded.
    report["steps"].push_back(std::move(step));
}

void print_self_test_progress(Progress p) {
    print_line("[self-test] " + p.step + ": " + p.detail + "\n");
}

std::string report_text(const Json& report) {
    // Indents by two spaces and escapes no non-ASCII characters. Invalid UTF-8 in any string is
    // replaced instead of throwing.
    return report.dump(2, ' ', false, Json::error_handler_t::replace);
}

void write_report(const std::string& path, const std::string& text) {
    // O_TRUNC replaces an older report, and close-on-exec keeps the descriptor out of child
    // processes. A failed open skips the report entirely; a failed write leaves a partial file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace qv::selftest
