// The HTTP reactor under the proxy: proxies, defaults and cancellation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "proxy_support.h"

namespace qv::testing {
namespace {

// Every request gets the same fixed answer, so a test tells the proxy and the server apart by
// their counts, not by the body; Content-Length 2 matches the two-byte body "ok".
void answer_ok(const Conn& c, const Received&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// Sets exactly the given proxy variables for one test (the others unset) and restores them after.
class ProxyEnv {
  public:
    // Every name in kNames is saved and unset first, so a variable inherited from the shell cannot
    // leak into a case that leaves it out; names in vars outside kNames are set here but never
    // undone by the destructor.
    explicit ProxyEnv(const Vars& vars) {
        for (const char* name : kNames) {
            // The value is copied into a std::string at once, because the unsetenv below may
            // invalidate the pointer getenv returned.
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
        for (const auto& [n, v] : vars) setenv(n.c_str(), v.c_str(), 1);
    }
    // All eight names are unset before the saved values are put back, so a variable the test added
    // that was absent before ends up absent again.
    ~ProxyEnv() {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
    }

  private:
    // Both spellings of each variable are listed because the tests below set either case.
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY"};
    // Name and value of each listed variable that was set when the object was built.
    Vars saved_;
};

// Six proxy variables point at a live proxy, yet the server's own URL, localhost and the short
// address 127.1 must all go straight to the server.
TEST(ProxyHttp, LoopbackServersNeverGoThroughAnEnvironmentProxy) {
    LoopbackServer proxy(answer_ok);
    LoopbackServer server(answer_ok);
    ProxyEnv env({{"HTTP_PROXY", proxy.url()},
                  {"http_proxy", proxy.url()},
                  {"HTTPS_PROXY", proxy.url()},
                  {"https_proxy", proxy.url()},
                  {"ALL_PROXY", proxy.url()},
                  {"all_proxy", proxy.url()}});
    auto client = *HttpClient::create();
    const std::string port = std::to_string(server.port());
    const std::string urls[] = {server.url() + "/v1/x", "http://localhost:" + port + "/v1/x",
                                "http://127.1:" + port + "/v1/x"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto r = client->fetch(HttpRequest{.url = url}, {});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, "ok");
    }
    // Zero proxy connections and exactly three server requests show that all three loopback
    // spellings went direct.
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(server.received().size(), 3u);
    // Other hosts do use it.
    auto r = client->fetch(HttpRequest{.url = "http://server.example/v1/x"}, {});
    ASSERT_TRUE(r) << r.error().message;
    // Through the proxy the request target is the absolute URL, not just the path.
    ASSERT_EQ(proxy.received().size(), 1u);
    EXPECT_EQ(proxy.received()[0].target, "http://server.example/v1/x");
}

TEST(ProxyHttp, ProxyVariablesOfBothCases) {
    LoopbackServer proxy(answer_ok);
    const std::string used = proxy.url();
    // unused holds the port of a ClosedPort, so a case that picked the losing variable would not
    // reach the proxy and its connection count would not rise.
    const ClosedPort closed;
    const std::string unused = "http://127.0.0.1:" + std::to_string(closed.port());
    struct Case {
        const char* what;
        Vars vars;
        bool proxied;
    };
    // Each case pairs the variable meant to win with a rival set to unused: lower-case http_proxy
    // beats HTTP_PROXY, HTTP_PROXY beats ALL_PROXY, and a NO_PROXY naming the host sends the
    // request direct.
    const Case cases[] = {
        {"upper-case HTTP_PROXY alone", {{"HTTP_PROXY", used}}, true},
        {"lower-case first", {{"http_proxy", used}, {"HTTP_PROXY", unused}}, true},
        {"HTTP_PROXY before ALL_PROXY", {{"HTTP_PROXY", used}, {"ALL_PROXY", unused}}, true},
        {"NO_PROXY applies to it", {{"HTTP_PROXY", used}, {"NO_PROXY", "server.example"}}, false},
    };
    auto client = *HttpClient::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The proxy lives across all cases, so each case checks the change in its count; the third
        // case, for example, must raise it by exactly 1.
        const int before = proxy.connections();
        // Scoped to one iteration, so each case sees only its own variables and the previous
        // case's are undone.
        ProxyEnv env(c.vars);
        HttpRequest request{.url = "http://server.example/v1/x#part"};
        request.options.timeout_ms = 3000;  // the direct way has no name server to ask
        auto r = client->fetch(request, {});
        // Only the proxied cases can succeed, since the direct way cannot resolve server.example.
        EXPECT_EQ(r.has_value(), c.proxied) << (r ? "" : r.error().message);
        EXPECT_EQ(proxy.connections() - before, c.proxied ? 1 : 0);
    }
    ASSERT_FALSE(proxy.received().empty());
    // The first proxied case sent "#part" in its URL; the fragment is dropped before the target
    // reaches the proxy.
    EXPECT_EQ(proxy.received()[0].target, "http://server.example/v1/x");
}

TEST(ProxyHttp, RequestDefaults) {
    LoopbackServer server(answer_ok);
    auto client = *HttpClient::create();
    // No accept: one is added. Given: kept alone. No content type is invented for a body.
    ASSERT_TRUE(client->fetch(HttpRequest{.url = server.url()}, {}));
    ASSERT_TRUE(client->fetch(HttpRequest{.method = "POST",
                                          .url = server.url(),
                                          .headers = {{"Accept", "text/plain"}},
                                          .body = std::string(2 * 1024 * 1024, 'b')},
                              {}));
    // A HEAD request carries the body it is given; a value of blanks goes out empty.
    ASSERT_TRUE(client->fetch(HttpRequest{.method = "HEAD",
                                          .url = server.url(),
                                          .headers = {{"x-blank", " \t "}, {"x-a", "1"}},
                                          .body = std::string("hi")},
                              {}));
    // Requests are checked by index in the order sent: the plain GET, the POST and the HEAD.
    const auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].method, "HEAD");
    EXPECT_EQ(got[2].body, "hi");
    // The value " \t " of blanks and a tab arrives as a single empty value.
    EXPECT_EQ(got[2].values("x-blank"), std::vector<std::string>{""});
    EXPECT_EQ(got[2].values("x-a"), std::vector<std::string>{"1"});
    EXPECT_EQ(got[0].values("accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(got[1].values("accept"), std::vector<std::string>{"text/plain"});
    EXPECT_TRUE(got[1].values("content-type").empty());
    // Even a 2 MiB body, 2,097,152 bytes, goes out with no Expect header and arrives whole.
    EXPECT_TRUE(got[1].values("expect").empty());
    EXPECT_EQ(got[1].body->size(), 2u * 1024 * 1024);
}

TEST(ProxyHttp, OnlyHttpAndHttpsAreSpoken) {
    auto client = *HttpClient::create();
    const std::pair<const char*, const char*> cases[] = {
        {"ftp://127.0.0.1/x#f", "builder error for url (ftp://127.0.0.1/x#f)"},
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"not a url", "builder error"},
        {"http://", "builder error"},
    };
    for (const auto& [url, text] : cases) {
        auto r = client->fetch(HttpRequest{.url = url}, {});
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
        EXPECT_EQ(r.error().message, text);
    }
}

TEST(ProxyHttp, StatusLineHoldsThreeDigits) {
    constexpr const char* kBadCode = "Unsupported response code in HTTP response";
    struct Case {
        const char* line;
        // A status of 0 marks a case whose fetch must fail.
        uint16_t status;     // 0: a send error
        const char* reason;  // ... that says why
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200, ""},
        {"HTTP/1.1 204", 204, ""},
        {"HTTP/1.1 1234567 OK", 0, kBadCode},
        {"HTTP/1.1 99999999999999999999999 OK", 0, kBadCode},
        {"HTTP/1.1 20 OK", 0, kBadCode},
        {"HTTP/1.1 +20 OK", 0, kBadCode},
        {"HTTP/1.1 OK", 0, "Unsupported HTTP version in response"},
    };
    auto client = *HttpClient::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh server for each case; the handler captures c by reference, which stays valid for
        // the iteration.
        LoopbackServer server([&](const Conn& conn, const Received&) {
            conn.write(std::string(c.line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        });
        // Error texts name the URL whole, its fragment too; the fragment is never sent.
        const std::string url = server.url() + "/v1/x?q=1#frag";
        auto r = client->fetch(HttpRequest{.url = url}, {});
        if (c.status) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->head.status, c.status);
        } else {
            // The streamed r->head.status is evaluated only when the assertion fails, that is when
            // r holds a value.
            ASSERT_FALSE(r) << r->head.status;
            EXPECT_EQ(r.error().kind, HttpErrorKind::Send);
            EXPECT_EQ(r.error().message,
                      "error sending request for url (" + url + "): " + c.reason);
        }
        // Even a rejected answer follows one request, whose target keeps the path and query but
        // not "#frag".
        ASSERT_EQ(server.received().size(), 1u);
        EXPECT_EQ(server.received()[0].target, "/v1/x?q=1");
    }
}

TEST(ProxyHttp, RedirectsFollowedOnlyWhenAsked) {
    // Routes by target: /start and /trailed redirect to /final, /nowhere redirects with an empty
    // Location, and every other target is the final 200.
    LoopbackServer server([](const Conn& c, const Received& r) {
        if (r.target == "/start") {
            // The four-byte body "move" identifies an unfollowed redirect.
            c.write("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 4\r\n\r\nmove");
        } else if (r.target == "/nowhere") {
            c.write("HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 0\r\n\r\n");
        } else if (r.target == "/trailed") {
            // One four-byte chunk, then the zero chunk followed by the trailer field X-T.
            c.write(
                "HTTP/1.1 302 Found\r\nLocation: /final\r\nTransfer-Encoding: chunked\r\n\r\n"
                "4\r\nmove\r\n0\r\nX-T: 1\r\n\r\n");
        } else {
            c.write("HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\ndone");
        }
    });
    auto client = *HttpClient::create();
    auto plain = client->fetch(HttpRequest{.url = server.url() + "/start"}, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->head.status, 302);
    EXPECT_EQ(plain->body, "move");
    HttpRequest follow{.url = server.url() + "/start"};
    follow.options.follow_redirects = true;
    auto followed = client->fetch(follow, {});
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->head.status, 200);
    // Header names come back lower-cased, and the first header is the final response's, not the
    // redirect's.
    EXPECT_EQ(followed->head.headers.at(0),
              (std::pair<std::string, std::string>{"x-final", "yes"}));
    EXPECT_EQ(followed->body, "done");
    // The trailer of a redirect's body is no head, neither when it is followed nor when not.
    follow.url = server.url() + "/trailed";
    auto trailed = client->fetch(follow, {});
    ASSERT_TRUE(trailed) << trailed.error().message;
    EXPECT_EQ(trailed->head.status, 200);
    EXPECT_EQ(trailed->body, "done");
    plain = client->fetch(HttpRequest{.url = server.url() + "/trailed"}, {});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->head.status, 302);
    EXPECT_EQ(plain->body, "move");
    // A redirect that names no place is the answer.
    follow.url = server.url() + "/nowhere";
    auto stayed = client->fetch(follow, {});
    ASSERT_TRUE(stayed) << stayed.error().message;
    EXPECT_EQ(stayed->head.status, 302);
    EXPECT_EQ(stayed->body, "");
}

// The server holds each request for a minute, or until the client goes: a fetch that comes back
// while it still holds its request was ended by its own time-out or stop.
TEST(ProxyHttp, TimeoutAndStopEndAWaitingFetch) {
    // Counts handlers whose 60 s wait ran out with the client still connected.
    std::atomic<int> gave_up{0};
    LoopbackServer server([&gave_up](const Conn& c, const Received&) {
        if (!c.wait_closed(60s)) ++gave_up;
    });
    auto client = *HttpClient::create();
    HttpRequest slow{.url = server.url() + "/never"};
    // 200 ms is far under the server's 60 s hold, so only the time-out can end this fetch.
    slow.options.timeout_ms = 200;
    auto timed = client->fetch(slow, {});
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(gave_up, 0);

    std::stop_source stop;
    // Requests the stop after 100 ms, while the fetch waits for an answer; it is joined before
    // stop leaves scope because it captures stop by reference.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto stopped = client->fetch(HttpRequest{.url = server.url() + "/never"}, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "cancelled");
    EXPECT_EQ(gave_up, 0);
    // The elapsed time is printed rather than asserted, since it depends on scheduling.
    std::cout << "the stopped fetch returned after " << std::chrono::duration<double>(took).count()
              << " s\n";
}

TEST(ProxyHttp, NoCallbackAfterAbortReturns) {
    // Abort from another thread while pieces keep arriving: once abort() returns, nothing runs.
    LoopbackServer server([](const Conn& c, const Received&) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // One-byte chunks of "x" are written until a write fails, so the body never ends by
        // itself.
        while (c.write("1\r\nx\r\n")) {
        }
    });
    auto client = *HttpClient::create();
    // Twenty rounds make it likely that abort() sometimes meets a body callback already running.
    for (int round = 0; round < 20; ++round) {
        // The counters are shared_ptrs captured by value, so a callback that ran after the round
        // would still touch live memory rather than freed locals.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto after = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<std::atomic<int>>(0);
        HttpCallbacks cb;
        cb.on_body = [=](std::string_view) {
            // after becomes true only once abort() has returned; a body callback that sees it
            // counts as late.
            if (*after) ++*late;
            ++*calls;
            // The pause widens the window in which abort() can land during a callback.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return true;
        };
        // An aborted transfer must report neither an end nor an error, so either one counts as
        // late.
        cb.on_end = [=] { ++*late; };
        cb.on_error = [=](const HttpError&) { ++*late; };
        HttpTransfer t = client->submit(HttpRequest{.url = server.url()}, cb);
        while (*calls < 5) std::this_thread::sleep_for(1ms);
        t.abort();
        *after = true;
        // A 20 ms grace period lets any stray callback show up before late is checked.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(*late, 0);
    }
}

}  // namespace
}  // namespace qv::testing
