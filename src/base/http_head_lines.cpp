#include "base/http_head_lines.h"

#include <algorithm>

#include "base/http_reuse.h"

namespace qv::http_head {

namespace {

// Whether libcurl read the head it acts on as the status line judged here: the same code and
// protocol version. Where the two readings differ, judging one would leave the other in charge.
bool libcurl_reads_alike(CURL* easy, const StatusLine& status) {
    long code = 0, version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    const long judged = status.version == "HTTP/1.0"   ? CURL_HTTP_VERSION_1_0
                        : status.version == "HTTP/1.1" ? CURL_HTTP_VERSION_1_1
                                                       : CURL_HTTP_VERSION_2_0;
    return code == status.code && version == judged;
}

}  // namespace

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

void HeadLines::restart() {
    status_ = {};
    headers_.clear();
    part_ = Part::StatusLine;
    whole_ = false;
    line_left_out_ = false;
    refusal_.reset();
}

// The line that ends a head (after 1xx or a followed redirect, another head follows). Interim
// answers and redirects that will be followed are skipped. Only an answer framed soundly gives its
// connection back.
HeadLines::Step HeadLines::end_head(CURL* easy, std::string_view line, std::string_view method,
                                    bool follow_redirects) {
    // libcurl ends a head at any line that begins with CR or LF: what it then reads as the body
    // begins with the rest of the head.
    if (line != "\r\n" && line != "\n") {
        refusal_ = "the answer's head ends on a line that is not empty";
        return Step::Refused;  // libcurl ends the transfer and closes the connection
    }
    if (!libcurl_reads_alike(easy, status_)) {
        refusal_ = "the answer has an unusable status line";
        return Step::Refused;
    }
    auto framing = judge_framing(method, status_, headers_);
    if (framing.refusal) {
        refusal_ = std::move(framing.refusal);
        return Step::Refused;
    }
    if (framing.body == BodyFraming::Interim) {
        part_ = Part::StatusLine;
        return Step::More;
    }
    part_ = Part::Over;
    if (!framing.reusable) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    whole_ = true;
    const long st = status_.code;
    if (follow_redirects && st >= 300 && st < 400) {
        const bool has_location = std::any_of(headers_.begin(), headers_.end(),
                                              [](const auto& h) { return h.first == "location"; });
        if (has_location) return Step::More;
    }
    return Step::Final;
}

HeadLines::Step HeadLines::read(CURL* easy, std::string_view line, std::string_view method,
                                bool follow_redirects) {
    if (part_ == Part::Over || line.empty()) return Step::More;  // trailers
    if (part_ == Part::StatusLine) {
        // A new head (after 1xx or a followed redirect) replaces what came before.
        part_ = Part::Fields;
        whole_ = false;
        headers_.clear();
        line_left_out_ = false;
        auto status = read_status_line(line, http_reuse::negotiated_http2(easy));
        if (!status) {
            refusal_ = "the answer has an unusable status line";
            return Step::Refused;  // libcurl ends the transfer; it counts as a send error
        }
        status_ = std::move(*status);
        return Step::More;
    }
    if (line.front() == '\r' || line.front() == '\n')
        return end_head(easy, line, method, follow_redirects);
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continues the previous value, joined by one space. libcurl reads
        // a field from its first line alone, so a field that frames the body and goes on here
        // would be read two ways: such an answer is refused.
        if (!headers_.empty() && !line_left_out_) {
            const std::string& name = headers_.back().first;
            if (name == "content-length" || name == "transfer-encoding") {
                refusal_ = "the answer's " + name + " is continued on a folded line";
                return Step::Refused;  // libcurl ends the transfer and closes the connection
            }
        }
        const std::string_view more = trim_ows(line);
        if (!headers_.empty() && !line_left_out_ && !more.empty()) {
            auto& v = headers_.back().second;
            if (!v.empty()) v += ' ';
            v += more;
        }
        return Step::More;
    }
    // A name that is not a token (blanks, separators, bytes past ASCII, none at all) would make
    // the page refuse the whole answer: the line is left out, as browsers do.
    const auto colon = line.find(':');
    line_left_out_ = colon == std::string_view::npos || !is_token(line.substr(0, colon));
    if (line_left_out_) return Step::More;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    headers_.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return Step::More;
}

}  // namespace qv::http_head
