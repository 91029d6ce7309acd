/*
 * Integration tests that send requests through api_fetch to loopback servers whose answers are
 * written byte by byte, then check the JSON texts the page's channel received: a head, chunks
 * carrying base64 body pieces, and a final end or error. ProxyRun builds an App aimed at one
 * server and starts a fetch with id 1. Each test waits on the Answer callback before it reads the
 * Recorder. EndlessStream is a server that never finishes its body, used by the abort and
 * gone-page tests. The last test starts a Python server to hold a thousand streams while it counts
 * the process's threads.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "proxy_support.h"

namespace qv::testing {
namespace {

// Runs one GET through the proxy and waits for its answer.
struct ProxyRun {
    // Owns the App that the fetch runs against, so the App lives exactly as long as the run.
    std::unique_ptr<App> app;
    Recorder rec;
    Answer answer;

    ProxyRun(const std::string& base, std::string path = "/v1/stream", std::string method = "GET",
             HeaderPairs headers = {}, std::optional<std::string> body = {}) {
        app = make_app(base);
        api_fetch(
            *app,
            ApiRequest{1, std::move(method), base + path, std::move(headers), std::move(body)},
            rec.channel(), answer.callback());
    }
};

TEST(ProxyStream, BodiesArriveByteForByte) {
    // The sizes cover an empty body, bodies of one to three bytes, one byte past 65536, and 10
    // MiB.
    const size_t sizes[] = {0, 1, 2, 3, 65537, 10 * 1024 * 1024};
    for (bool chunked : {false, true}) {
        for (size_t size : sizes) {
            SCOPED_TRACE((chunked ? "chunked " : "length ") + std::to_string(size));
            // Seeding with the size gives each size its own bytes, and the same bytes on every
            // run.
            const std::string body = random_bytes(size, static_cast<unsigned>(size));
            LoopbackServer server([&](const Conn& c, const Received&) {
                if (!chunked) {
                    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                            "\r\nConnection: close\r\n\r\n");
                    c.write(body);
                    return;
                }
                c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                // Splits the body into pieces of 40000 bytes, so 65537 bytes go out as chunks of
                // hex 9c40 and 63c1. A size of 0 writes no chunk at all, only the terminating zero
                // chunk.
                for (size_t at = 0; at < size; at += 40000) {
                    const std::string piece = body.substr(at, 40000);
                    char len[32];
                    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
                    c.write(len + piece + "\r\n");
                }
                c.write("0\r\n\r\n");
            });
            ProxyRun run(server.url());
            ASSERT_TRUE(run.answer.wait(30s));
            const auto msgs = run.rec.messages();
            ASSERT_GE(msgs.size(), 2u);
            EXPECT_EQ(msgs.front()["kind"], "head");
            EXPECT_EQ(msgs.back(), Json({{"kind", "end"}}));
            // The number of chunks depends on how the proxy reads the body, so only the kind of
            // each message between the first and the last is checked.
            for (size_t i = 1; i + 1 < msgs.size(); ++i) EXPECT_EQ(msgs[i]["kind"], "chunk");
            // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print bodies of up to 10
            // MB.
            EXPECT_TRUE(run.rec.body() == body);
        }
    }
}

// The expected texts are exact: header names lowercased in the server's order, and the body "{}"
// carried as its base64 form "e30=".
TEST(ProxyStream, WireFormOfHeadChunkAndEnd) {
    LoopbackServer server([](const Conn& c, const Received&) {
        c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}");
    });
    ProxyRun run(server.url());
    ASSERT_TRUE(run.answer.wait());
    EXPECT_EQ(
        run.rec.texts(),
        (std::vector<std::string>{
            R"({"kind":"head","status":200,"headers":[["content-type","application/json"],["content-length","2"]]})",
            R"({"kind":"chunk","data":"e30="})", R"({"kind":"end"})"}));
}

// A HEAD answer that announces five bytes and a 204 answer both carry no body, so no chunk message
// may appear between head and end.
TEST(ProxyStream, NoBodyGivesHeadThenEnd) {
    LoopbackServer server([](const Conn& c, const Received& r) {
        if (r.method == "HEAD") {
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        } else {
            c.write("HTTP/1.1 204 No Content\r\n\r\n");
        }
    });
    for (const char* method : {"HEAD", "DELETE"}) {
        SCOPED_TRACE(method);
        ProxyRun run(server.url(), "/v1/x", method);
        ASSERT_TRUE(run.answer.wait());
        EXPECT_EQ(kinds_of(run.rec.messages()), (std::vector<std::string>{"head", "end"}));
    }
}

// Exactly one request must reach the server, and the 302 must reach the page with its Location and
// body unchanged.
TEST(ProxyStream, RedirectPassesThroughUnfollowed) {
    LoopbackServer server([](const Conn& c, const Received&) {
        c.write("HTTP/1.1 302 Found\r\nLocation: /v1/elsewhere\r\nContent-Length: 3\r\n\r\nabc");
    });
    ProxyRun run(server.url());
    ASSERT_TRUE(run.answer.wait());
    const auto msgs = run.rec.messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0]["status"], 302);
    EXPECT_EQ(msgs[0]["headers"][0], Json::array({"location", "/v1/elsewhere"}));
    EXPECT_EQ(run.rec.body(), "abc");
    // Checked before the last message, because the channel must already be dropped once the end
    // has been sent.
    EXPECT_TRUE(run.rec.wait_released()) << "the ended stream still holds its channel";
    EXPECT_EQ(msgs.back()["kind"], "end");
    EXPECT_EQ(server.received().size(), 1u);
}

// The server promises 1000 bytes and sends 500. It then closes normally or with a reset, and
// either way the delivered 500 bytes must be followed by one error message.
TEST(ProxyStream, BodyBrokenOffAfterTheHead) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        LoopbackServer server([&](const Conn& c, const Received&) {
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            c.write(std::string(500, 'x'));
            // Gives the 500 bytes time to reach the proxy before the close or reset.
            std::this_thread::sleep_for(100ms);
            if (reset) c.reset_on_close();
        });
        ProxyRun run(server.url());
        ASSERT_TRUE(run.answer.wait());
        const auto msgs = run.rec.messages();
        ASSERT_GE(msgs.size(), 3u);
        EXPECT_EQ(msgs.front()["kind"], "head");
        EXPECT_EQ(run.rec.body(), std::string(500, 'x'));
        EXPECT_EQ(msgs.back(),
                  Json({{"kind", "error"}, {"message", "error decoding response body"}}));
        EXPECT_TRUE(run.rec.wait_released());
    }
}

// The port stays bound but is never listened on, so connecting to it is refused.
TEST(ProxyStream, ConnectionRefusedGivesOneError) {
    const ClosedPort closed;
    const std::string base = "http://127.0.0.1:" + std::to_string(closed.port());
    ProxyRun run(base, "/v1/sandboxes");
    ASSERT_TRUE(run.answer.wait());
    // The failure travels as a single error message on the channel, and the fetch's answer carries
    // no rejection.
    EXPECT_FALSE(run.answer.rejection());
    EXPECT_EQ(run.rec.messages(),
              std::vector<Json>{Json(
                  {{"kind", "error"},
                   {"message", "error sending request for url (" + base + "/v1/sandboxes)"}})});
}

TEST(ProxyStream, InvalidHeaderIsABuilderErrorAndNothingIsSent) {
    LoopbackServer server([](const Conn& c, const Received&) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    // The three headers are a name holding a blank, a value holding CR LF, and a value holding the
    // DEL byte.
    const HeaderPairs bad[] = {{{"bad name", "x"}}, {{"x-a", "line\r\nbreak"}}, {{"x-a", "\x7f"}}};
    for (const auto& headers : bad) {
        ProxyRun run(server.url(), "/v1/x", "GET", headers);
        ASSERT_TRUE(run.answer.wait());
        EXPECT_EQ(run.rec.messages(),
                  std::vector<Json>{Json({{"kind", "error"}, {"message", "builder error"}})});
    }
    // Gives any connection the proxy might have opened time to be accepted, since the acceptor
    // polls every 20 ms.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.connections(), 0);
}

// Values of one name are grouped where the name first appears. The X-B value holding bytes above
// ASCII is dropped, while its other value and the value holding a tab are kept.
TEST(ProxyStream, HeadHeaderPairsGroupedAndPrintableOnly) {
    LoopbackServer server([](const Conn& c, const Received&) {
        c.write(
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-A: 1\r\nSet-Cookie: b=2\r\n"
            "X-B: caf\xC3\xA9\r\nX-B: ok\r\nX-C: tab\there\r\nContent-Length: 0\r\n\r\n");
    });
    ProxyRun run(server.url());
    ASSERT_TRUE(run.answer.wait());
    const auto head = run.rec.messages().at(0);
    EXPECT_EQ(head["headers"], Json::parse(R"([["set-cookie","a=1"],["set-cookie","b=2"],
        ["x-a","1"],["x-b","ok"],["x-c","tab\there"],["content-length","0"]])"));
}

// Lines of a head that hold no header are left out, as browsers do, and what follows them still
// reaches the page: a name that is not a token would make the page refuse the whole answer, and
// only the empty line ends a head.
TEST(ProxyStream, HeadLinesThatHoldNoHeaderAreLeftOut) {
    // Each case puts `lines` into the head, and `headers` lists what the page should see before
    // content-length.
    struct Case {
        const char* what;
        const char* lines;  // between the status line and Content-Length
        const char* headers;
    };
    const Case cases[] = {
        {"a blank in the name", "Bad Name: x\r\nX-After: 2\r\n", R"([["x-after","2"]])"},
        {"a separator in the name", "X(y): 2\r\nX-After: 2\r\n", R"([["x-after","2"]])"},
        {"no name", ": v\r\nX-After: 2\r\n", R"([["x-after","2"]])"},
        {"a blank before the colon", "X-A : v\r\nX-After: 2\r\n", R"([["x-after","2"]])"},
        {"a UTF-8 name", "Caf\xC3\xA9: v\r\nX-After: 2\r\n", R"([["x-after","2"]])"},
        {"a Latin-1 name", "Caf\xE9: v\r\nX-After: 2\r\n", R"([["x-after","2"]])"},
        {"a folded line continues its header", "X-A: one\r\n  two\r\nX-After: 2\r\n",
         R"([["x-a","one two"],["x-after","2"]])"},
        {"a folded line of a line left out goes with it",
         "X-A: one\r\nBad Name: x\r\n\tmore\r\nX-After: 2\r\n",
         R"([["x-a","one"],["x-after","2"]])"},
        {"a line of blanks", "X-A: one\r\n \r\nX-After: 2\r\n",
         R"([["x-a","one"],["x-after","2"]])"},
        {"a line of blanks and tabs", "X-A: one\r\n\t \t\r\nX-After: 2\r\n",
         R"([["x-a","one"],["x-after","2"]])"},
        {"a folded line after an empty value", "X-A:\r\n c\r\nX-B:   \r\n\tmore\r\nX-After: 2\r\n",
         R"([["x-a","c"],["x-b","more"],["x-after","2"]])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server leaves out the five-byte body for HEAD requests, so a GET and a HEAD see the
        // same head.
        LoopbackServer server([&](const Conn& conn, const Received& r) {
            conn.write(std::string("HTTP/1.1 200 OK\r\n") + c.lines + "Content-Length: 5\r\n\r\n");
            if (r.method != "HEAD") conn.write("hello");
        });
        Json expected = Json::parse(c.headers);
        // Content-Length is written after the case's lines, so it always comes last in the
        // expected headers.
        expected.push_back(Json::array({"content-length", "5"}));
        // A HEAD request with a body ends its transfer where the head ends, so that must be
        // found in the same place.
        const std::pair<const char*, std::optional<std::string>> requests[] = {
            {"GET", std::nullopt}, {"HEAD", std::nullopt}, {"HEAD", "aGk="}};
        for (const auto& [method, body] : requests) {
            SCOPED_TRACE(std::string(method) + (body ? " with a body" : ""));
            // A HEAD answer carries no body, so it expects head then end and an empty body.
            const bool head = method == std::string_view("HEAD");
            ProxyRun run(server.url(), "/v1/x", method, {}, body);
            ASSERT_TRUE(run.answer.wait());
            const auto msgs = run.rec.messages();
            ASSERT_FALSE(msgs.empty());
            EXPECT_EQ(msgs[0]["kind"], "head");
            EXPECT_EQ(msgs[0]["headers"], expected);
            const std::vector<std::string> events =
                head ? std::vector<std::string>{"head", "end"}
                     : std::vector<std::string>{"head", "chunk", "end"};
            EXPECT_EQ(kinds_of(msgs), events);
            EXPECT_EQ(run.rec.body(), head ? "" : "hello");
        }
    }
}

// The status line is the first line of a head, its protocol's name in capitals: the HTTP client
// reads any other as the start of a 200 whose body runs until the close, and it is refused.
TEST(ProxyStream, StatusLineIsTheFirstLineOfTheHead) {
    // Each case holds the whole head up to Content-Length, the status the page should see, and the
    // headers it should see before content-length.
    struct Case {
        const char* head;
        int status;  // 0: refused
        const char* headers;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nX-A: 1\r\n", 200, R"([["x-a","1"]])"},
        {"HTTP/1.0 202 Accepted\r\nX-A: 1\r\n", 202, R"([["x-a","1"]])"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: 1\r\n", 200, R"([["x-a","1"]])"},
        {"http/1.1 200 OK\r\nX-A: 1\r\n", 0, ""},
        {"Http/1.1 201 Created\r\nX-A: 1\r\n", 0, ""},
        {"HTTP/1.1 100 Continue\r\n\r\nhttp/1.1 200 OK\r\nX-A: 1\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        LoopbackServer server([&](const Conn& conn, const Received&) {
            conn.write(std::string(c.head) + "Content-Length: 2\r\n\r\n{}");
        });
        ProxyRun run(server.url());
        ASSERT_TRUE(run.answer.wait());
        const auto msgs = run.rec.messages();
        ASSERT_FALSE(msgs.empty());
        // A refused head reaches the page only as a single error naming the URL, with no head
        // message.
        if (!c.status) {
            const std::string error = "error sending request for url (" + server.url() +
                                      "/v1/stream): the answer has an unusable status line";
            EXPECT_EQ(msgs, std::vector<Json>{Json({{"kind", "error"}, {"message", error}})});
            continue;
        }
        EXPECT_EQ(kinds_of(msgs), (std::vector<std::string>{"head", "chunk", "end"}));
        EXPECT_EQ(msgs[0]["status"], c.status);
        // The interim 100 Continue head contributes no headers; only the final head's X-A appears.
        Json expected = Json::parse(c.headers);
        expected.push_back(Json::array({"content-length", "2"}));
        EXPECT_EQ(msgs[0]["headers"], expected);
        EXPECT_EQ(run.rec.body(), "{}");
    }
}

// A head of 50,000 distinct short names (about 300 KB, which the HTTP client takes) reaches the
// page whole, each name's values still together.
TEST(ProxyStream, AHeadOfManyNamesReachesThePage) {
    // Names come from a base-37 alphabet: 37 of one character, 1332 of two, and the rest of three.
    // Each goes out as "name:" and CR LF, about six bytes, so the whole head is near 300 KB.
    constexpr int kNames = 50000;
    std::string head = "HTTP/1.1 200 OK\r\n";
    Json expected = Json::array();
    for (int i = 0; i < kNames; ++i) {
        const std::string name = short_header_name(i);
        head += name + ":\r\n";
        expected.push_back(Json::array({name, ""}));
        // The later "again" value of the first name is expected right after its empty value,
        // because values of one name are grouped.
        if (i == 0) expected.push_back(Json::array({name, "again"}));
    }
    head += short_header_name(0) + ": again\r\nContent-Length: 2\r\n\r\n{}";
    expected.push_back(Json::array({"content-length", "2"}));
    LoopbackServer server([&](const Conn& conn, const Received&) { conn.write(head); });
    ProxyRun run(server.url());
    ASSERT_TRUE(run.answer.wait(60s));
    const auto msgs = run.rec.messages();
    ASSERT_EQ(kinds_of(msgs), (std::vector<std::string>{"head", "chunk", "end"})) << msgs[0];
    // EXPECT_TRUE keeps a failure from printing 50,000 entries; the message shows only how many
    // arrived.
    EXPECT_TRUE(msgs[0]["headers"] == expected) << "headers: " << msgs[0]["headers"].size();
}

// A server that sends the head and one piece, then a piece every 20 ms until the connection
// closes; it records how long the close took to arrive after `mark` was set.
struct EndlessStream {
    // Set once the handler's write loop ends, that is, after a write failed or the peer closed.
    std::atomic<bool> closed{false};
    std::atomic<int> pieces_after_close{0};
    // Declared after the atomics, so they exist before the handler can run. Being destroyed first,
    // the server joins its threads before the atomics go away.
    LoopbackServer server{[this](const Conn& c, const Received&) {
        c.write(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
            "chunked\r\n\r\n");
        for (;;) {
            // Each write is one chunk of six bytes, "data:x". After it, the loop waits about 20 ms
            // for a close (a single poll may take up to 50 ms) and then writes the next chunk.
            if (!c.write("6\r\ndata:x\r\n")) break;
            if (c.wait_closed(20ms)) break;
        }
        closed = true;
    }};
};

TEST(ProxyStream, AbortStopsTheStreamAndClosesTheConnection) {
    EndlessStream s;
    ProxyRun run(s.server.url());
    // Three texts, the head and two chunks, show that the stream is flowing before the abort.
    ASSERT_TRUE(run.rec.wait_for_count(3));
    api_abort(*run.app, 1);
    // Counted after the abort returns. Nothing may be added later, as checked 100 ms afterwards.
    const size_t seen = run.rec.texts().size();
    ASSERT_TRUE(run.answer.wait(60s));
    EXPECT_FALSE(run.answer.rejection());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!s.closed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.closed) << "the server still sees an open connection after the abort";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.rec.texts().size(), seen);
    EXPECT_TRUE(run.rec.wait_released()) << "the aborted stream still holds its channel";
    // An aborted stream ends with no end message.
    for (const auto& m : run.rec.messages()) EXPECT_NE(m["kind"], "end");
    // The in-flight table is read under the App's own mutex; the abort must have removed the
    // entry.
    std::lock_guard lk(run.app->inflight_mutex);
    EXPECT_TRUE(run.app->inflight.empty());
}

TEST(ProxyStream, GonePageEndsTheStreamAtTheFirstFailedChunk) {
    EndlessStream s;

    auto app = make_app(s.server.url());
    Recorder rec;
    // The third send fails. Exactly one refusal shows that the proxy stops at the first failed
    // send instead of retrying, and the server must then see the connection close.
    rec.gone_after(2);  // the head and one chunk get through
    Answer answer;
    api_fetch(*app, ApiRequest{1, "GET", s.server.url() + "/v1/events", {}, {}}, rec.channel(),
              answer.callback());
    ASSERT_TRUE(answer.wait(60s));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!s.closed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(rec.refused(), 1);
    EXPECT_EQ(rec.texts().size(), 2u);
    EXPECT_TRUE(rec.wait_released());
}

// Two streams share id 9. An abort reaches only the later one, and the earlier one keeps streaming
// and can no longer be aborted by id.
TEST(ProxyStream, RepeatedIdAbortStopsOnlyTheLaterRequest) {
    EndlessStream first, second;
    auto app = make_app("http://127.0.0.1");
    // Both servers lie under different ports; the saved URL covers the first only, so each
    // request gets an App of its own view of the connection by swapping it in between.
    Recorder rec1, rec2;
    Answer a1, a2;
    // The saved connection is swapped before each fetch, so each request goes to its own server.
    app->connection = Connection{first.server.url(), "k"};
    api_fetch(*app, ApiRequest{9, "GET", first.server.url() + "/v1/e", {}, {}}, rec1.channel(),
              a1.callback());
    app->connection = Connection{second.server.url(), "k"};
    api_fetch(*app, ApiRequest{9, "GET", second.server.url() + "/v1/e", {}, {}}, rec2.channel(),
              a2.callback());
    ASSERT_TRUE(rec1.wait_for_count(2));
    ASSERT_TRUE(rec2.wait_for_count(2));
    api_abort(*app, 9);
    ASSERT_TRUE(a2.wait(60s));
    // The earlier request has not answered, so the abort did not touch it.
    EXPECT_EQ(a1.count(), 0);
    const size_t before = rec1.texts().size();
    EXPECT_TRUE(rec1.wait_for_count(before + 1, 60s)) << "the earlier request keeps streaming";
    api_abort(*app, 9);  // no entry any more: the earlier one cannot be aborted
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a1.count(), 0);
    EXPECT_FALSE(first.closed);
    // Clean up: the client goes away with the app, which ends the transfer.
    app.reset();
}

// Counts the entries of /proc/self/task other than "." and "..", one per thread of this process on
// Linux. Gives 0 if the directory cannot be opened.
size_t thread_count() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(ProxyStream, AThousandConcurrentStreamsNeedNoThreadEach) {
    const std::string script = QV_SOURCE_DIR "/tests/integration/proxy-fixtures/many_streams.py";
    // The server reads its standard input until it closes: closing the pipe stops it.
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    const pid_t pid = fork();
    // In the child, the pipes become its standard input and output. If exec fails, _exit(127)
    // keeps the child from going on to run the test binary.
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execlp("python3", "python3", script.c_str(), nullptr);
        _exit(127);
    }
    // The parent closes the pipe ends it does not use. Otherwise the server would never see its
    // input close.
    close(to_child[0]);
    close(from_child[1]);
    FILE* out = fdopen(from_child[0], "r");
    int port = 0;
    // The server prints its port first, and the URL is built from it.
    ASSERT_EQ(fscanf(out, "%d", &port), 1);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    constexpr int kStreams = 1000;
    auto app = make_app(base);
    // Measured after the App exists, so threads the client starts on its own count as the
    // baseline.
    const size_t threads_before = thread_count();
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::unique_ptr<Answer>> answers;
    for (int i = 0; i < kStreams; ++i) {
        recs.push_back(std::make_unique<Recorder>());
        answers.push_back(std::make_unique<Answer>());
        api_fetch(*app, ApiRequest{static_cast<uint64_t>(i), "GET", base + "/v1/events", {}, {}},
                  recs.back()->channel(), answers.back()->callback());
    }
    size_t threads_max = 0;
    int done = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Samples the thread count every 20 ms until every stream has answered or 60 s pass.
    while (done < kStreams && std::chrono::steady_clock::now() < until) {
        threads_max = std::max(threads_max, thread_count());
        done = 0;
        for (auto& a : answers) done += a->count();
        std::this_thread::sleep_for(20ms);
    }
    // Stops and reaps the server before the asserts, so the child is reaped even when the wait
    // timed out.
    close(to_child[1]);
    fclose(out);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(done, kStreams);
    // A thread per stream would add about a thousand threads; fewer than eight extra are allowed.
    EXPECT_LT(threads_max, threads_before + 8);
    for (auto& r : recs) {
        // Each stream must receive the server's three pieces in order and then end.
        EXPECT_EQ(r->body(), "piece-0;piece-1;piece-2;");
        EXPECT_EQ(r->messages().back(), Json({{"kind", "end"}}));
    }
}

}  // namespace
}  // namespace qv::testing
