// Framing on a kept-alive connection, both ways. Requests: a body framed by the page could be read
// as a second request, which then takes the next keyed request as its body. Answers: bytes a server
// leaves behind an answer could be read as the answer to the next request on that connection. The
// server here keeps connections open and logs every request exactly as it parses them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "proxy_support.h"

namespace qv::testing {
namespace {

struct Logged {
    int connection = 0;
    int index = 0;  // its place among the requests of its connection
    std::string request_line;
    HeaderPairs headers;
    std::string body;
};

// A keep-alive HTTP/1.1 server: parses requests one after another on each connection, framed by
// transfer-encoding chunked or content-length as a server would, and answers each with {}, or as
// the given handler writes.
class KeepAliveServer {
  public:
    using Handler = std::function<void(const Conn&, const Logged&)>;
    explicit KeepAliveServer(Handler handler = nullptr) : handler_(std::move(handler)) {
        acceptor_.start([this](int fd, int connection) { serve(fd, connection); });
    }
    ~KeepAliveServer() { acceptor_.stop(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.port()); }
    std::vector<Logged> log() {
        std::lock_guard lk(m_);
        return log_;
    }
    // Waits until the client has closed connection `n` (counted from 1).
    bool wait_closed(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return closed_.contains(n); });
    }

  private:
    // Reads until `buf` holds at least `n` bytes; false when the peer closed or we stop.
    bool fill(int fd, std::string& buf, size_t n) {
        char tmp[65536];
        while (buf.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (acceptor_.stopping()) return false;
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
            if (got <= 0) return false;
            buf.append(tmp, static_cast<size_t>(got));
        }
        return true;
    }
    bool fill_until(int fd, std::string& buf, std::string_view mark, size_t from, size_t& at) {
        while ((at = buf.find(mark, from)) == std::string::npos) {
            if (!fill(fd, buf, buf.size() + 1)) return false;
        }
        return true;
    }

    static std::string header(const HeaderPairs& hs, std::string_view name) {
        for (const auto& [n, v] : hs) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return v;
            }
        }
        return {};
    }

    // Takes one request off the front of `buf`; false when the connection ended first.
    bool next_request(int fd, std::string& buf, Logged& out) {
        size_t head_end = 0;
        if (!fill_until(fd, buf, "\r\n\r\n", 0, head_end)) return false;
        std::string_view head(buf.data(), head_end);
        size_t pos = head.find("\r\n");
        out.request_line = std::string(head.substr(0, pos));
        while (pos != std::string_view::npos && pos < head.size()) {
            const size_t start = pos + 2;
            size_t e = head.find("\r\n", start);
            std::string_view line = head.substr(start, e == std::string_view::npos ? e : e - start);
            const size_t colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            pos = e;
        }
        buf.erase(0, head_end + 4);
        if (header(out.headers, "transfer-encoding").find("chunked") != std::string::npos) {
            for (;;) {
                size_t eol = 0;
                if (!fill_until(fd, buf, "\r\n", 0, eol)) return false;
                const size_t size = std::stoul(buf.substr(0, eol), nullptr, 16);
                if (!fill(fd, buf, eol + 2 + size + 2)) return false;
                out.body.append(buf, eol + 2, size);
                buf.erase(0, eol + 2 + size + 2);
                if (size == 0) return true;
            }
        }
        const std::string length = header(out.headers, "content-length");
        const size_t n = length.empty() ? 0 : std::stoul(length);
        if (!fill(fd, buf, n)) return false;
        out.body = buf.substr(0, n);
        buf.erase(0, n);
        return true;
    }

    void serve(int fd, int connection) {
        std::string buf;
        for (int index = 0;; ++index) {
            Logged r;
            r.connection = connection;
            r.index = index;
            if (!next_request(fd, buf, r)) break;
            {
                std::lock_guard lk(m_);
                log_.push_back(r);
            }
            if (handler_) {
                handler_(Conn{fd}, r);
            } else {
                Conn{fd}.write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Length: 2\r\n\r\n{}");
            }
        }
        ::close(fd);
        std::lock_guard lk(m_);
        if (!acceptor_.stopping()) closed_.insert(connection);
        cv_.notify_all();
    }

    Handler handler_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Logged> log_;
    std::set<int> closed_;  // connections the client closed
    ConnectionAcceptor acceptor_{64};
};

constexpr std::string_view kKey = "real-key-123";

// The one event of a call that failed before its head, and why when the client says.
Json send_error(const std::string& url, const std::string& reason = {}) {
    return Json({{"kind", "error"},
                 {"message", "error sending request for url (" + url + ")" +
                                 (reason.empty() ? "" : ": " + reason)}});
}

// Runs requests through api_fetch all at once and waits for each call to answer.
std::vector<std::vector<Json>> fetch_at_once(App& app, std::vector<ApiRequest> reqs) {
    std::deque<Recorder> recs(reqs.size());
    std::deque<Answer> answers(reqs.size());
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < reqs.size(); ++i) {
        ids.push_back(reqs[i].id);
        api_fetch(app, std::move(reqs[i]), recs[i].channel(), answers[i].callback());
    }
    std::vector<std::vector<Json>> got;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(answers[i].wait(10s)) << "call " << ids[i] << " did not answer";
        if (answers[i].count() == 0) api_abort(app, ids[i]);
        got.push_back(recs[i].messages());
    }
    return got;
}

std::vector<Json> fetch(App& app, ApiRequest req) {
    return fetch_at_once(app, {std::move(req)}).front();
}

std::string path_of(const Logged& r) {
    const size_t from = r.request_line.find(' ') + 1;
    return r.request_line.substr(from, r.request_line.rfind(' ') - from);
}

// The answer to every request but the one a test is about: its own path.
void answer_with_path(const Conn& conn, const Logged& r) {
    const std::string path = path_of(r);
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
               path);
}

void expect_answered_with_path(const std::vector<Json>& got, const std::string& path) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kinds_of(got), (std::vector<std::string>{"head", "chunk", "end"}));
    if (!got.empty()) EXPECT_EQ(got[0]["status"], 200);
    EXPECT_EQ(chunk_body(got), path);
}

TEST(ProxyFraming, PageChosenFramingHeadersNeverReachTheWire) {
    // A complete request hidden in the body; its own length swallows the start of whatever comes
    // next, up to and including the authorization line of a keyed request.
    const std::string smuggled =
        "POST /preview/1/3000/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 90\r\n\r\n";
    struct Case {
        const char* name;
        HeaderPairs headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"content-length shorter than the body", {{"content-length", "0"}}, smuggled},
        {"content-length longer than the body", {{"Content-Length", "4000"}}, "{}"},
        {"content-length given twice", {{"content-length", "2"}, {"CONTENT-LENGTH", "0"}}, "{}"},
        {"transfer-encoding chunked", {{"Transfer-Encoding", "chunked"}}, "0\r\n\r\n" + smuggled},
        {"transfer-encoding identity", {{"transfer-encoding", "identity"}}, smuggled},
        {"connection and keep-alive",
         {{"connection", "keep-alive, content-length"}, {"keep-alive", "timeout=5"}},
         smuggled},
        {"te and trailer", {{"te", "trailers"}, {"trailer", "content-length"}}, "{}"},
        {"upgrade", {{"connection", "upgrade"}, {"upgrade", "h2c"}}, "{}"},
        {"expect", {{"expect", "100-continue"}}, "{}"},
        {"proxy headers",
         {{"proxy-connection", "keep-alive"}, {"Proxy-Authorization", "Basic eDp5"}},
         "{}"},
    };
    const std::vector<std::string_view> wire_names = {"transfer-encoding",
                                                      "connection",
                                                      "keep-alive",
                                                      "te",
                                                      "trailer",
                                                      "upgrade",
                                                      "expect",
                                                      "proxy-connection",
                                                      "proxy-authorization"};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAliveServer server;
        auto app = make_app(server.url(), std::string(kKey));
        HeaderPairs first = c.headers;
        first.emplace_back("authorization", "Bearer " + std::string(PLACEHOLDER_KEY));
        const auto a =
            fetch(*app, {1, "POST", server.url() + "/v1/a", first, base64_encode(c.body)});
        const auto b = fetch(*app, {2,
                                    "GET",
                                    server.url() + "/v1/sandboxes",
                                    {{"authorization", "Bearer " + std::string(PLACEHOLDER_KEY)}},
                                    std::nullopt});
        for (const auto* events : {&a, &b}) {
            EXPECT_FALSE(events->empty());
            if (!events->empty()) EXPECT_EQ(events->back(), Json({{"kind", "end"}}));
        }

        const auto log = server.log();
        for (const auto& r : log) {
            const bool api = r.request_line.find(" /v1/") != std::string::npos;
            EXPECT_TRUE(api || r.request_line.find(kKey) == std::string::npos) << r.request_line;
            for (const auto& [n, v] : r.headers) {
                EXPECT_TRUE(api || v.find(kKey) == std::string::npos) << r.request_line;
            }
            EXPECT_EQ(r.body.find(kKey), std::string::npos) << r.request_line;
        }
        // Exactly the two requests the page made, each parsed as its own request.
        EXPECT_EQ(log.size(), 2u);
        if (log.size() != 2) {
            for (const auto& r : log) ADD_FAILURE() << "parsed: " << r.request_line;
            continue;
        }
        EXPECT_EQ(log[0].request_line, "POST /v1/a HTTP/1.1");
        EXPECT_EQ(log[0].body, c.body);
        for (const auto& [n, v] : log[0].headers) {
            std::string lower(n);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            EXPECT_EQ(std::find(wire_names.begin(), wire_names.end(), lower), wire_names.end())
                << n;
            if (lower == "content-length") EXPECT_EQ(v, std::to_string(c.body.size()));
        }
        EXPECT_EQ(log[1].request_line, "GET /v1/sandboxes HTTP/1.1");
        EXPECT_EQ(log[1].body, "");
        // The second request went over the same kept-alive connection, as the attack needs.
        EXPECT_EQ(log[1].connection, log[0].connection);
    }
}

// A one-way signal between a test and a server's thread.
struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;

    void raise() {
        std::lock_guard lk(m);
        raised = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock lk(m);
        return cv.wait_for(lk, 10s, [&] { return raised; });
    }
};

// Bytes a server leaves behind an answer (a body it should not send, bytes past the length it
// gave), arriving after the answer was read: they belong to no request, and must never reach the
// page as the answer to a later call on that connection. Answers whose framing leaves that doubt
// do not give their connection back; any other connection is checked before it is used again.
TEST(ProxyFraming, BytesLeftBehindAnAnswerNeverAnswerAnotherCall) {
    const std::string stale = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
    struct Case {
        const char* name;
        const char* method;
        std::string answer;  // to the first call
        std::string late;    // written after it
        std::vector<std::string> kinds;
        std::string body;
        bool trusted;       // framed soundly: its connection may be used again
        std::string error;  // of the first call, "{url}" standing for its URL
    };
    const std::vector<Case> cases = {
        {"a HEAD answer, its body late",
         "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         "hello",
         {"head", "end"},
         "",
         false},
        {"a HEAD answer, a whole answer late",
         "HEAD",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         stale,
         {"head", "end"},
         "",
         false},
        {"conflicting lengths",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\n{}",
         stale,
         {"error"},
         "",
         false,
         "error sending request for url ({url}): the answer has conflicting content-length "
         "values (5 and 2)"},
        {"a 204 answer with a body",
         "DELETE",
         "HTTP/1.1 204 No Content\r\n\r\n",
         stale,
         {"head", "end"},
         "",
         false},
        {"a 304 answer with a body",
         "GET",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
         stale,
         {"head", "end"},
         "",
         false},
        {"chunked with a content-length",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"head", "chunk", "end"},
         "{}",
         false},
        {"an answer broken off mid-body",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\nzz\r\n",
         stale,
         {"head", "chunk", "error"},
         "{}",
         false,
         "error decoding response body"},
        // A transfer coding decides where the body ends only when chunked is its last coding,
        // applied once, in an HTTP/1.1 answer without a length beside it; anything else is read
        // as coded and its connection closed, or refused when it cannot be decoded as sent.
        {"chunked, then identity in a field of its own",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"head", "chunk", "end"},
         "{}",
         false},
        {"chunked, then identity in one field",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"head", "chunk", "end"},
         "{}",
         false},
        {"a transfer coding in an HTTP/1.0 answer kept alive",
         "GET",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"head", "chunk", "end"},
         "{}",
         false},
        {"a transfer coding in an HTTP/1.0 answer",
         "GET",
         "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"head", "chunk", "end"},
         "{}",
         false},
        {"a body chunked twice",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
         "c\r\n2\r\n{}\r\n0\r\n\r\n\r\n0\r\n\r\n",
         stale,
         {"error"},
         "",
         false,
         "error sending request for url ({url}): the answer applies the chunked coding more than "
         "once"},
        {"a body chunked twice, the codings in two fields",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "c\r\n2\r\n{}\r\n0\r\n\r\n\r\n0\r\n\r\n",
         stale,
         {"error"},
         "",
         false,
         "error sending request for url ({url}): the answer applies the chunked coding more than "
         "once"},
        {"a coding that was not asked for",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"error"},
         "",
         false,
         "error sending request for url ({url}): the answer has a transfer coding that was not "
         "asked for (gzip)"},
        {"identity before chunked",
         "GET",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         stale,
         {"head", "chunk", "end"},
         "{}",
         true},
        {"a sound answer after an interim one",
         "GET",
         "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         stale,
         {"head", "chunk", "end"},
         "{}",
         true},
        {"a sound answer, more bytes late",
         "GET",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         stale,
         {"head", "chunk", "end"},
         "{}",
         true},
    };
    // The first of the next calls carries a body: where its connection is found stale it goes
    // out again, body and all.
    const std::vector<std::string> next = {"/v1/sandboxes", "/v1/templates", "/v1/x"};
    const std::string body = R"({"name":"one"})";

    for (const Case& c : cases) {
        // The late bytes come while the connection lies idle, just as the next request goes out on
        // it, or right behind the answer. Nothing can tell the second from that request's answer,
        // so only answers whose connection is never used again can meet it; nor the third, in one
        // read with a sound answer, from bytes libcurl drops at its end. Without late bytes, an
        // answer framed soundly gives its connection to the next call.
        enum class Late { WhileIdle, WithTheNextRequest, WithTheAnswer, Never };
        for (const Late late :
             {Late::WhileIdle, Late::WithTheNextRequest, Late::WithTheAnswer, Late::Never}) {
            const bool meaningful =
                c.trusted ? late == Late::WhileIdle || late == Late::Never : late != Late::Never;
            if (!meaningful) continue;
            const char* const timing[] = {", while idle", ", with the next request",
                                          ", with the answer", ", never"};
            SCOPED_TRACE(std::string(c.name) + timing[static_cast<int>(late)]);
            // The test lets the late bytes go; the server tells when they went.
            auto go = std::make_shared<Signal>(), gone = std::make_shared<Signal>();
            KeepAliveServer server([&c, go, gone, late](const Conn& conn, const Logged& r) {
                const bool first = r.connection == 1;
                if (first && r.index == 0) {
                    conn.write(late == Late::WithTheAnswer ? c.answer + c.late : c.answer);
                    if (late == Late::WhileIdle && go->wait()) conn.write(c.late);
                    gone->raise();
                    return;
                }
                if (first && late == Late::WithTheNextRequest) conn.write(c.late);
                answer_with_path(conn, r);
            });
            auto app = make_app(server.url());
            const auto first = fetch(*app, {1, c.method, server.url() + "/v1/first", {}, {}});
            EXPECT_EQ(kinds_of(first), c.kinds);
            EXPECT_EQ(chunk_body(first), c.body);
            if (!c.error.empty() && !first.empty()) {
                std::string error = c.error;
                if (auto at = error.find("{url}"); at != std::string::npos)
                    error.replace(at, 5, server.url() + "/v1/first");
                EXPECT_EQ(first.back()["message"], error);
            }
            if (late == Late::WhileIdle) {
                go->raise();
                ASSERT_TRUE(gone->wait());
            }
            for (size_t i = 0; i < next.size(); ++i) {
                const auto got = i == 0
                                     ? fetch(*app, {i + 2,
                                                    "POST",
                                                    server.url() + next[i],
                                                    {{"content-type", "application/json"}},
                                                    base64_encode(body)})
                                     : fetch(*app, {i + 2, "GET", server.url() + next[i], {}, {}});
                expect_answered_with_path(got, next[i]);
            }
            // The first connection carried the next calls when nothing was left on it and its
            // answer was framed soundly; otherwise it carried one request and was closed. The
            // next calls kept theirs alive.
            const bool reused = late == Late::Never;
            if (!reused) EXPECT_TRUE(server.wait_closed(1));
            const auto log = server.log();
            ASSERT_EQ(log.size(), 4u);
            EXPECT_EQ(log[1].request_line, "POST /v1/sandboxes HTTP/1.1");
            EXPECT_EQ(log[1].body, body);
            EXPECT_EQ(log[0].connection, 1);
            EXPECT_EQ(log[1].connection == 1, reused);
            EXPECT_EQ(log[2].connection, log[1].connection);
            EXPECT_EQ(log[3].connection, log[1].connection);
        }
    }
}

// libcurl reads each head itself and acts on its own reading: where its reading and the one the
// framing is judged by could differ, the answer is refused, its connection closed, and the calls
// after it, some at once, get their own answers. A stray answer comes while the connection would
// lie idle after a refused one.
TEST(ProxyFraming, AHeadLibcurlCouldReadOtherwiseIsRefused) {
    const std::string stale = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
    const std::string unusable = "the answer has an unusable status line";
    const std::string unended = "the answer's head ends on a line that is not empty";
    const std::string folded_coding =
        "the answer's transfer-encoding is continued on a folded line";
    const std::string folded_length = "the answer's content-length is continued on a folded line";
    struct Case {
        const char* answer;
        // Absent: the answer is sound, and its connection carries the next call. Empty: refused
        // in libcurl's words.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        // Another protocol version on a connection that negotiated none: libcurl would take it for
        // a connection it may send several requests on at once.
        {"HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}", unusable},
        {"HTTP/2.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", unusable},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/2 200\r\nContent-Length: 2\r\n\r\n{}", unusable},
        {"HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\n{}", ""},
        // The protocol's name is case-sensitive: libcurl reads these as a 200 whose body runs until
        // the close.
        {"http/1.1 204 No Content\r\n\r\n", unusable},
        {"http/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", unusable},
        {"HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\n{}", unusable},
        {"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\n{}", ""},
        // libcurl ends a head at any line that begins with CR: what follows is its body.
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\rjunk\r\n\r\n{}", unended},
        {"HTTP/1.1 103 Early Hints\r\n\rjunk\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         unended},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\r\n{}", unended},
        // A folded line with nothing to continue.
        {"HTTP/1.1 200 OK\r\n X-Folded: 1\r\nContent-Length: 2\r\n\r\n{}", ""},
        // A field that frames the body, continued on a folded line: libcurl reads it from its
        // first line alone (a body until the close, not chunked; chunked, not until the close).
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         folded_coding},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n ,chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         folded_coding},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\t, identity\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         folded_coding},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\n{}", "Invalid Content-Length: value"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n 0\r\n\r\n{}", folded_length},
        {"HTTP/1.1 103 Early Hints\r\nContent-Length: 0\r\n 5\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
         folded_length},
        // Read alike: a line end without CR, a status line without a reason.
        {"HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", std::nullopt},
        {"HTTP/1.1 200\r\nX-A: 1\r\n  more\r\nContent-Length: 2\r\n\r\n{}", std::nullopt},
        // A folded line that looks like a framing field continues the field before it.
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 5\r\nContent-Length: 2\r\n\r\n{}",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto go = std::make_shared<Signal>(), gone = std::make_shared<Signal>();
        KeepAliveServer server([&c, go, gone, stale](const Conn& conn, const Logged& r) {
            if (r.connection != 1 || r.index != 0) return answer_with_path(conn, r);
            conn.write(c.answer);
            if (c.refusal && go->wait()) conn.write(stale);
            gone->raise();
        });
        auto app = make_app(server.url());
        const std::string url = server.url() + "/v1/first";
        const auto first = fetch(*app, {1, "GET", url, {}, {}});
        if (!c.refusal) {
            expect_answered_with_path(first, "{}");
        } else if (c.refusal->empty()) {
            EXPECT_EQ(kinds_of(first), std::vector<std::string>{"error"});
        } else {
            EXPECT_EQ(first, std::vector<Json>{send_error(url, *c.refusal)});
        }
        go->raise();
        ASSERT_TRUE(gone->wait());

        const std::string body = R"({"name":"one"})";
        expect_answered_with_path(fetch(*app, {2,
                                               "POST",
                                               server.url() + "/v1/sandboxes",
                                               {{"content-type", "application/json"}},
                                               base64_encode(body)}),
                                  "/v1/sandboxes");
        const auto together =
            fetch_at_once(*app, {{3, "GET", server.url() + "/v1/templates", {}, {}},
                                 {4, "GET", server.url() + "/v1/x", {}, {}}});
        expect_answered_with_path(together[0], "/v1/templates");
        expect_answered_with_path(together[1], "/v1/x");

        if (c.refusal) EXPECT_TRUE(server.wait_closed(1));
        const auto log = server.log();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[1].body, body);
        const bool reused = !c.refusal;
        EXPECT_EQ(log[1].connection == 1, reused);
        for (size_t i = 2; i < log.size(); ++i) EXPECT_TRUE(log[i].connection != 1 || reused);
    }
}

// The server's side of a refused "HTTP/2" line followed by calls at once, on any transport. "/a"
// is held on its connection (until every later call has arrived on a connection of its own when
// `busy`, else until the test lets it go); "/b" gets the "HTTP/2" line when the test lets it;
// every other path is answered at once. `behind` counts requests that came on a connection behind
// one not yet answered there.
struct RefusedHttp2Calls {
    bool busy;
    size_t together;
    Signal a_arrived, a_may_answer, b_arrived, b_may_answer;
    std::atomic<size_t> others{0};
    std::atomic<int> behind{0};

    // `write` sends raw text on the request's connection, `answer` its sound answer.
    template <typename Write, typename Reply>
    void serve(const std::string& path, int fd, const Write& write, const Reply& answer) {
        pollfd p{fd, POLLIN, 0};
        const auto more_waiting = [&] { return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN); };
        if (path == "/a") {
            a_arrived.raise();
            if (!busy) {
                a_may_answer.wait();
            } else {
                while (others.load() < together && ::poll(&p, 1, 20) == 0) {
                }
            }
            if (more_waiting()) ++behind;
            return answer();
        }
        if (path == "/b") {
            b_arrived.raise();
            if (b_may_answer.wait()) write("HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}");
            return;
        }
        if (more_waiting()) ++behind;
        ++others;
        answer();
    }
};

// libcurl takes the protocol of a refused status line at its word before the line is seen here:
// "HTTP/2" marks every connection to the host as one it may send several requests on at once, and
// closing the refused connection does not take that back. Calls made while another connection to
// the host is busy, or lies idle after its answer, must still each go out on a connection of their
// own and get their own answer.
TEST(ProxyFraming, ARefusedHttp2LineLeavesEachLaterCallItsOwnConnection) {
    for (const bool busy : {true, false}) {
        for (const size_t together : {8u, 2u}) {
            SCOPED_TRACE(std::string(busy ? "a busy connection" : "an idle connection") + ", " +
                         std::to_string(together) + " calls at once");
            RefusedHttp2Calls calls_seen{busy, together};
            KeepAliveServer server([&](const Conn& conn, const Logged& r) {
                const std::string path = path_of(r);
                calls_seen.serve(
                    path.substr(std::string("/v1").size()), conn.fd,
                    [&](const std::string& text) { conn.write(text); },
                    [&] { answer_with_path(conn, r); });
            });
            auto app = make_app(server.url());

            Recorder a_rec;
            Answer a_answer;
            api_fetch(*app, {1, "GET", server.url() + "/v1/a", {}, {}}, a_rec.channel(),
                      a_answer.callback());
            ASSERT_TRUE(calls_seen.a_arrived.wait());
            // B goes out while A is still unanswered, so on a second connection; it is refused
            // after A's answer came, when A's connection lies idle, or while A still waits.
            Recorder b_rec;
            Answer b_answer;
            const std::string b_url = server.url() + "/v1/b";
            api_fetch(*app, {2, "GET", b_url, {}, {}}, b_rec.channel(), b_answer.callback());
            ASSERT_TRUE(calls_seen.b_arrived.wait());
            if (!busy) {
                calls_seen.a_may_answer.raise();
                ASSERT_TRUE(a_answer.wait());
                expect_answered_with_path(a_rec.messages(), "/v1/a");
            }
            calls_seen.b_may_answer.raise();
            ASSERT_TRUE(b_answer.wait());
            EXPECT_EQ(b_rec.messages(), std::vector<Json>{send_error(
                                            b_url, "the answer has an unusable status line")});
            EXPECT_TRUE(server.wait_closed(2));

            std::vector<ApiRequest> calls;
            for (size_t i = 0; i < together; ++i) {
                calls.push_back({10 + i, "GET", server.url() + "/v1/" + std::to_string(i), {}, {}});
            }
            const auto got = fetch_at_once(*app, std::move(calls));
            for (size_t i = 0; i < together; ++i) {
                expect_answered_with_path(got[i], "/v1/" + std::to_string(i));
            }
            if (busy) {
                EXPECT_TRUE(a_answer.wait());
                expect_answered_with_path(a_rec.messages(), "/v1/a");
            }

            // No request came behind another on its connection before that one was answered.
            EXPECT_EQ(calls_seen.behind.load(), 0);
            const auto log = server.log();
            EXPECT_EQ(log.size(), together + 2);
            if (busy) {
                for (const auto& r : log) {
                    EXPECT_TRUE(r.connection != 1 || path_of(r) == "/v1/a") << path_of(r);
                }
            }
        }
    }
}

// A certificate for 127.0.0.1 made for one test, and its key; `path` holds the certificate for the
// client to trust, `key_path` the key for a server of another program.
struct TestCertificate {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    std::string path, key_path;

    TestCertificate() {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        char name_template[] = "/tmp/qv-test-cert-XXXXXX";
        const int fd = ::mkstemp(name_template);
        path = name_template;
        FILE* f = ::fdopen(fd, "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        char key_template[] = "/tmp/qv-test-key-XXXXXX";
        f = ::fdopen(::mkstemp(key_template), "w");
        key_path = key_template;
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    ~TestCertificate() {
        std::filesystem::remove(path);
        std::filesystem::remove(key_path);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A keep-alive HTTPS server whose handshake settles HTTP/1.1: reads requests one after another on
// each connection (a body by its length, unread) and lets the handler answer each (its connection
// counted from 1, its path).
class TlsKeepAliveServer {
  public:
    using Handler = std::function<void(SSL*, int fd, int connection, const std::string& path)>;
    TlsKeepAliveServer(const TestCertificate& certificate, Handler handler)
        : handler_(std::move(handler)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, certificate.cert);
        SSL_CTX_use_PrivateKey(ctx_, certificate.key);
        SSL_CTX_set_alpn_select_cb(ctx_, select_http11, nullptr);
        acceptor_.start([this](int fd, int connection) { serve(fd, connection); });
    }
    ~TlsKeepAliveServer() {
        acceptor_.stop();
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.port()); }
    // Each request's connection and path, in arrival order.
    std::vector<std::pair<int, std::string>> log() {
        std::lock_guard lk(m_);
        return log_;
    }

  private:
    static int select_http11(SSL*, const unsigned char** out, unsigned char* out_len,
                             const unsigned char* offered, unsigned int offered_len, void*) {
        static const unsigned char ours[] = "\x08http/1.1";
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, out_len, ours, sizeof ours - 1, offered, offered_len) !=
            OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_NOACK;
        }
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    void serve(int fd, int connection) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        std::string buf;
        char tmp[16384];
        if (SSL_accept(ssl) == 1) {
            for (;;) {
                size_t end;
                while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                    const int n = SSL_read(ssl, tmp, sizeof tmp);
                    if (n <= 0) break;
                    buf.append(tmp, static_cast<size_t>(n));
                }
                if (end == std::string::npos) break;
                const size_t from = buf.find(' ') + 1;
                const std::string path = buf.substr(from, buf.find(' ', from) - from);
                // A body, by its length, goes unread.
                std::string head = buf.substr(0, end);
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                size_t length = 0;
                if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                while (buf.size() < end + 4 + length) {
                    const int n = SSL_read(ssl, tmp, sizeof tmp);
                    if (n <= 0) break;
                    buf.append(tmp, static_cast<size_t>(n));
                }
                if (buf.size() < end + 4 + length) break;
                buf.erase(0, end + 4 + length);
                {
                    std::lock_guard lk(m_);
                    log_.emplace_back(connection, path);
                }
                handler_(ssl, fd, connection, path);
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    Handler handler_;
    SSL_CTX* ctx_ = nullptr;
    std::mutex m_;
    std::vector<std::pair<int, std::string>> log_;
    ConnectionAcceptor acceptor_{64};
};

// The same over TLS where the handshake settled HTTP/1.1: the status line marks the host's
// connections alike, and there, HTTP/2 is the handshake's to choose, so the client wants it; a
// connection that another call still holds must not carry a second request all the same.
TEST(ProxyFraming, ARefusedHttp2LineOverTlsLeavesEachLaterCallItsOwnConnection) {
    const TestCertificate certificate;
    for (const bool busy : {true, false}) {
        for (const size_t together : {8u, 2u}) {
            SCOPED_TRACE(std::string(busy ? "a busy connection" : "an idle connection") + ", " +
                         std::to_string(together) + " calls at once");
            RefusedHttp2Calls calls_seen{busy, together};
            TlsKeepAliveServer server(
                certificate, [&](SSL* ssl, int fd, int, const std::string& path) {
                    const auto write = [&](const std::string& text) {
                        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
                    };
                    calls_seen.serve(path, fd, write, [&] {
                        write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                              "\r\n\r\n" + path);
                    });
                });
            auto client = *HttpClient::create();
            auto request = [&](const std::string& path) {
                HttpRequest r;
                r.url = server.url() + path;
                r.options.ca_file = certificate.path;
                r.options.timeout_ms = 20000;  // a way out when a call gets no answer
                return r;
            };
            auto expect_own_answer = [](const HttpOutcome& got, const std::string& path) {
                SCOPED_TRACE(path);
                EXPECT_FALSE(got.error) << (got.error ? got.error->message : "");
                EXPECT_EQ(got.head ? got.head->status : 0, 200);
                EXPECT_EQ(got.body, path);
            };

            HttpOutcome a, b;
            std::jthread a_call([&] { a = client->collect(request("/a"), {}); });
            ASSERT_TRUE(calls_seen.a_arrived.wait());
            std::jthread b_call([&] { b = client->collect(request("/b"), {}); });
            ASSERT_TRUE(calls_seen.b_arrived.wait());
            if (!busy) {
                calls_seen.a_may_answer.raise();
                a_call.join();
                expect_own_answer(a, "/a");
            }
            calls_seen.b_may_answer.raise();
            b_call.join();
            ASSERT_TRUE(b.error);
            EXPECT_EQ(b.error->detail, "the answer has an unusable status line");

            std::vector<HttpOutcome> got(together);
            std::vector<std::jthread> calls;
            for (size_t i = 0; i < together; ++i) {
                calls.emplace_back(
                    [&, i] { got[i] = client->collect(request("/" + std::to_string(i)), {}); });
            }
            for (auto& t : calls) t.join();
            for (size_t i = 0; i < together; ++i)
                expect_own_answer(got[i], "/" + std::to_string(i));
            if (busy) {
                a_call.join();
                expect_own_answer(a, "/a");
            }
            EXPECT_EQ(calls_seen.behind.load(), 0);
            const auto log = server.log();
            EXPECT_EQ(log.size(), together + 2);
            if (busy) {
                for (const auto& [connection, path] : log) {
                    EXPECT_TRUE(connection != 1 || path == "/a") << path;
                }
            }
            client.reset();
        }
    }
}

// A call that begins at an https: URL and is sent on to http: on the host a refused "HTTP/2" line
// marked (as a download or a self-test call may be, on the client of the proxy's calls or not)
// wants no more than HTTP/1.1 there either: while a plain call is held, calls at once each go out
// on a connection of their own and get their own answer, a POST sent on by 307 its own body whole.
TEST(ProxyFraming, CallsRedirectedFromHttpsToAMarkedPlainHostEachGetTheirOwnConnection) {
    const TestCertificate certificate;
    for (const bool post : {false, true}) {
        for (const size_t together : {8u, 2u}) {
            SCOPED_TRACE(std::string(post ? "POST sent on by 307" : "GET sent on by 302") + ", " +
                         std::to_string(together) + " calls at once");
            RefusedHttp2Calls calls_seen{true, together};
            KeepAliveServer plain([&](const Conn& conn, const Logged& r) {
                calls_seen.serve(
                    path_of(r), conn.fd, [&](const std::string& text) { conn.write(text); },
                    [&] { answer_with_path(conn, r); });
            });
            TlsKeepAliveServer redirector(
                certificate, [&](SSL* ssl, int, int, const std::string& path) {
                    const std::string text = std::string(post ? "HTTP/1.1 307 Temporary "
                                                                "Redirect"
                                                              : "HTTP/1.1 302 Found") +
                                             "\r\nLocation: " + plain.url() + path +
                                             "\r\nContent-Length: 0\r\n\r\n";
                    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
                });
            auto client = *HttpClient::create();
            auto request = [&](const std::string& url) {
                HttpRequest r;
                r.url = url;
                r.options.ca_file = certificate.path;
                r.options.timeout_ms = 20000;  // a way out when a call gets no answer
                return r;
            };
            auto body_of = [](size_t i) {
                std::string body;
                while (body.size() < 3000) body += "body of call " + std::to_string(i) + ";";
                return body;
            };

            HttpOutcome a, b;
            std::jthread a_call([&] { a = client->collect(request(plain.url() + "/a"), {}); });
            ASSERT_TRUE(calls_seen.a_arrived.wait());
            const std::string b_url = plain.url() + "/b";
            std::jthread b_call([&] { b = client->collect(request(b_url), {}); });
            ASSERT_TRUE(calls_seen.b_arrived.wait());
            calls_seen.b_may_answer.raise();
            b_call.join();
            ASSERT_TRUE(b.error);
            EXPECT_EQ(b.error->detail, "the answer has an unusable status line");
            EXPECT_TRUE(plain.wait_closed(2));

            std::vector<HttpOutcome> got(together);
            std::vector<std::jthread> calls;
            for (size_t i = 0; i < together; ++i) {
                calls.emplace_back([&, i] {
                    HttpRequest r = request(redirector.url() + "/" + std::to_string(i));
                    r.options.follow_redirects = true;
                    if (post) {
                        r.method = "POST";
                        r.body = body_of(i);
                    }
                    got[i] = client->collect(std::move(r), {});
                });
            }
            for (auto& t : calls) t.join();
            a_call.join();
            for (size_t i = 0; i < together; ++i) {
                const std::string path = "/" + std::to_string(i);
                SCOPED_TRACE(path);
                EXPECT_FALSE(got[i].error) << (got[i].error ? got[i].error->message : "");
                EXPECT_EQ(got[i].head ? got[i].head->status : 0, 200);
                EXPECT_EQ(got[i].body, path);
            }
            EXPECT_FALSE(a.error);
            EXPECT_EQ(a.body, "/a");

            EXPECT_EQ(calls_seen.behind.load(), 0);
            const auto log = plain.log();
            EXPECT_EQ(log.size(), together + 2);
            for (const Logged& r : log) {
                const std::string path = path_of(r);
                EXPECT_TRUE(r.connection != 1 || path == "/a") << path;
                if (path == "/a" || path == "/b") continue;
                size_t i = 0;
                while (i < together && path != "/" + std::to_string(i)) ++i;
                if (i == together) {
                    ADD_FAILURE() << "a request no call sent: " << r.request_line;
                    continue;
                }
                EXPECT_EQ(r.request_line, (post ? "POST " : "GET ") + path + " HTTP/1.1");
                EXPECT_EQ(r.body, post ? body_of(i) : "") << path;
            }
            client.reset();
        }
    }
}

// Where the handshake settled HTTP/2, one connection carries several calls at once as it should:
// a call made while another is in flight there goes out on it, not on a connection of its own.
TEST(ProxyFraming, CallsAtOnceShareAConnectionThatNegotiatedHttp2) {
    const TestCertificate certificate;
    const std::string script = QV_SOURCE_DIR "/tests/integration/proxy-fixtures/h2_server.js";
    // The server reads its standard input until it closes: closing the pipe stops it.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execlp("node", "node", script.c_str(), certificate.path.c_str(),
                 certificate.key_path.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* out = ::fdopen(from_child[0], "r");
    struct Stop {
        int in;
        FILE* out;
        pid_t pid;
        ~Stop() {
            ::close(in);
            std::fclose(out);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{to_child[1], out, pid};
    int port = 0;
    ASSERT_EQ(std::fscanf(out, "%d", &port), 1) << "the server did not start";
    const std::string base = "https://127.0.0.1:" + std::to_string(port);

    auto client = *HttpClient::create();
    auto request = [&](const std::string& path) {
        HttpRequest r;
        r.url = base + path;
        r.options.ca_file = certificate.path;
        r.options.timeout_ms = 20000;  // a way out when a call gets no answer
        return r;
    };
    HttpOutcome a, b;
    std::jthread a_call([&] { a = client->collect(request("/a"), {}); });
    char held[8] = {};
    ASSERT_EQ(std::fscanf(out, "%7s", held), 1);
    ASSERT_STREQ(held, "a");
    b = client->collect(request("/b"), {});
    a_call.join();
    for (const auto& [got, path] : {std::pair{&a, "/a"}, std::pair{&b, "/b"}}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(got->error) << (got->error ? got->error->message : "");
        EXPECT_EQ(got->head ? got->head->status : 0, 200);
        EXPECT_EQ(got->body, std::string(path) + " on connection 1");
    }
    client.reset();
}

// A body's length must be told once, as a number: an answer that gives two lengths, or one that is
// no number, cannot be read safely (which one frames it?), so it is refused, and its connection
// closed, rather than read by the last length given.
TEST(ProxyFraming, LengthsThatDisagreeOrAreNoNumberAreRefused) {
    const std::string conflicting = "the answer has conflicting content-length values (2 and 5)";
    const std::string invalid = "the answer has an invalid content-length";
    struct Case {
        const char* lines;
        std::string reason;  // empty: the answer passes, with the body below
        const char* body = "";
    };
    const Case cases[] = {
        {"Content-Length: 2\r\nContent-Length: 5\r\n", conflicting},
        {"content-length: 2\r\nCONTENT-LENGTH: 5\r\nContent-Length: 2\r\n", conflicting},
        {"Content-Length: 2, 5\r\n", conflicting},
        {"Content-Length: 5\r\nContent-Length: 5 , 005\r\n", "", "{}abc"},
        {"Content-Length: +5\r\n", invalid},
        {"Content-Length: 5abc\r\n", invalid},
        {"Content-Length: 0x5\r\n", invalid},
        {"Content-Length: 5 5\r\n", invalid},
        {"Content-Length: 5,\r\n", invalid},
        {"Content-Length: 2\r\n 5\r\n",
         "the answer's content-length is continued on a folded line"},
        {"Content-Length: 99999999999999999999\r\n", invalid},
        {"Content-Length: abc\r\n", "Invalid Content-Length: value"},
        // The transfer coding frames the body; a length beside it says nothing.
        {"Content-Length: 2\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "", "{}abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const bool chunked = std::string_view(c.lines).find("chunked") != std::string_view::npos;
        std::atomic<bool> closed{false};
        Signal served;
        LoopbackServer server([&](const Conn& conn, const Received&) {
            conn.write(std::string("HTTP/1.1 200 OK\r\n") + c.lines + "\r\n" +
                       (chunked ? "5\r\n{}abc\r\n0\r\n\r\n" : "{}abc"));
            closed = conn.wait_closed(10s);
            served.raise();
        });
        auto app = make_app(server.url());
        const auto got = fetch(*app, {1, "GET", server.url() + "/v1/x", {}, {}});
        if (c.reason.empty()) {
            EXPECT_EQ(kinds_of(got), (std::vector<std::string>{"head", "chunk", "end"}));
            EXPECT_EQ(chunk_body(got), c.body);
            continue;
        }
        EXPECT_EQ(got, std::vector<Json>{send_error(server.url() + "/v1/x", c.reason)});
        // The client closed the connection: the server is not left waiting with it.
        EXPECT_TRUE(served.wait() && closed);
    }
}

// No request of ours asks to switch protocols, so a 101 answers none of them: what follows it on
// the connection is no answer to read. The call fails at once, while the server still holds the
// connection, and the connection is closed.
TEST(ProxyFraming, AnUnaskedSwitchOfProtocolsFailsTheCallAtOnce) {
    const char* const answers[] = {
        "HTTP/1.1 101 Switching Protocols\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"
        "raw bytes of another protocol",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        std::atomic<bool> closed{false};
        Signal served;
        LoopbackServer server([&](const Conn& conn, const Received&) {
            conn.write(answer);
            // Held until the client closes it; the call must not wait for that.
            closed = conn.wait_closed(60s);
            served.raise();
        });
        auto app = make_app(server.url());
        // The server closes nothing before the client has: an answer within fetch's wait came
        // while the connection was open.
        const auto got = fetch(*app, {1, "GET", server.url() + "/v1/x", {}, {}});
        EXPECT_EQ(got, std::vector<Json>{send_error(server.url() + "/v1/x",
                                                    "the server switched protocols unasked")});
        EXPECT_TRUE(served.wait() && closed);
    }
}

// A head that never ended, the server having closed the connection first, is a send failure like
// any connection closed early: one error and no head, whatever part of the head had come.
TEST(ProxyFraming, AHeadCutShortByTheServerIsAnError) {
    const char* const heads[] = {
        "HTTP/1.1 200 OK",
        "HTTP/1.1 200 OK\r\n",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
        "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r",
        "HTTP/1.0 200 OK\r\nX-A: 1\r\n",
        "HTTP/1.1 204 No Content\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n",
    };
    for (const char* head : heads) {
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(std::string(head) + (reset ? ", reset" : ", closed"));
            LoopbackServer server([&](const Conn& conn, const Received&) {
                conn.write(head);
                if (reset) conn.reset_on_close();
            });
            auto app = make_app(server.url());
            const auto got = fetch(*app, {1, "GET", server.url() + "/v1/x", {}, {}});
            EXPECT_EQ(got, std::vector<Json>{send_error(server.url() + "/v1/x")});
        }
    }
}

}  // namespace
}  // namespace qv::testing
