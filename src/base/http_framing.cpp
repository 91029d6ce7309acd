#include "base/http_framing.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace qv::http_head {

namespace {

Framing refused(std::string why) { return Framing{BodyFraming::None, false, std::move(why)}; }

// Calls `fn` with each item of the comma-separated lists in the fields named `name`, in order,
// blanks around it trimmed; stops when `fn` returns false.
template <class F>
void each_list_item(const HeaderPairs& headers, std::string_view name, F&& fn) {
    for (const auto& [field, value] : headers) {
        if (field != name) continue;
        std::string_view rest = value;
        for (;;) {
            const size_t comma = rest.find(',');
            if (!fn(trim_ows(rest.substr(0, comma)))) return;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
}

// Why the content-length fields of a head cannot frame its body, if they cannot: each must be a
// list of numbers, all of them the same (libcurl would take the last one, whatever it is).
std::optional<std::string> length_problem(const HeaderPairs& headers) {
    std::optional<uint64_t> length;
    std::optional<std::string> problem;
    each_list_item(headers, "content-length", [&](std::string_view item) {
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
            n > static_cast<uint64_t>(std::numeric_limits<curl_off_t>::max())) {
            problem = "the answer has an invalid content-length";
        } else if (length && *length != n) {
            problem = "the answer has conflicting content-length values (" +
                      std::to_string(*length) + " and " + std::to_string(n) + ")";
        }
        length = n;
        return !problem;
    });
    return problem;
}

// The transfer codings of all transfer-encoding fields, in the order they were applied.
std::vector<std::string_view> transfer_codings(const HeaderPairs& headers) {
    std::vector<std::string_view> codings;
    each_list_item(headers, "transfer-encoding", [&](std::string_view item) {
        if (!item.empty()) codings.push_back(item);
        return true;
    });
    return codings;
}

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<StatusLine> read_status_line(std::string_view line, bool http2) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view version = line.substr(0, sp);
    if (version != "HTTP/1.1" && version != "HTTP/1.0" && (!http2 || version != "HTTP/2"))
        return std::nullopt;
    std::string_view rest = line.substr(sp + 1);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, is_digit))
        return std::nullopt;
    if (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n')
        return std::nullopt;
    return StatusLine{std::string(version),
                      (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0')};
}

Framing judge_framing(std::string_view method, const StatusLine& status,
                      const HeaderPairs& headers) {
    const long code = status.code;
    // A switch to another protocol answers only a request that asked for it, and none of ours
    // does: what follows on the connection is no answer.
    if (code == 101) return refused("the server switched protocols unasked");
    if (code >= 100 && code < 200) return Framing{BodyFraming::Interim, true, std::nullopt};
    // No body, whatever the head says; a server may send one all the same, and nothing tells
    // where it would end.
    if (method == "HEAD" || code == 204 || code == 304) {
        return Framing{BodyFraming::None, false, std::nullopt};
    }

    const bool http1 = status.version != "HTTP/2";
    const bool has_length = std::any_of(headers.begin(), headers.end(),
                                        [](const auto& h) { return h.first == "content-length"; });
    const bool coded = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& h) { return h.first == "transfer-encoding"; });
    if (coded && http1) {
        // Our requests offer no transfer coding but chunked, which is applied once or not at all;
        // identity changes nothing. Any other cannot be decoded as sent.
        const auto codings = transfer_codings(headers);
        size_t chunked = 0;
        for (const std::string_view c : codings) {
            if (iequals(c, "chunked")) {
                ++chunked;
            } else if (!iequals(c, "identity")) {
                return refused("the answer has a transfer coding that was not asked for (" +
                               std::string(c) + ")");
            }
        }
        if (chunked > 1) return refused("the answer applies the chunked coding more than once");
        if (chunked == 0) return Framing{BodyFraming::UntilClose, false, std::nullopt};
        // libcurl ends the body at the last chunk wherever chunked stands among the codings, and
        // identity after it changes nothing: so it is read. A server that put identity last may
        // have meant its body to run until it closes, though, and a coding in an HTTP/1.0 answer,
        // or beside a length (which it overrides), is faulty framing too: the connection of such
        // an answer is closed after it.
        const bool faulty =
            has_length || status.version == "HTTP/1.0" || !iequals(codings.back(), "chunked");
        return Framing{BodyFraming::Chunked, !faulty, std::nullopt};
    }
    if (auto problem = length_problem(headers)) return refused(std::move(*problem));
    if (has_length) return Framing{BodyFraming::Length, true, std::nullopt};
    if (http1) return Framing{BodyFraming::UntilClose, false, std::nullopt};
    return Framing{BodyFraming::Stream, true, std::nullopt};
}

}  // namespace qv::http_head
