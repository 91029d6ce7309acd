// The sandbox stages, the terminal exchange and the API requests against a small server that
// misbehaves on request (selftest-fixtures/fake_server.py).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "../host_support.h"
#include "base/process.h"
#include "selftest/internal.h"

namespace qv::selftest {
namespace {

using namespace testing_host;
using namespace std::chrono_literals;

// Runs the Python fixture in the given mode. The fixture appends one JSON line per request it
// receives to `log`, which `requests` and `saw` read back. The destructor kills and reaps the
// child, so each test's server ends with its scope.
class FakeServer {
  public:
    FakeServer(const std::string& mode, const fs::path& log) : log_(log) {
        Command cmd("python3");
        cmd.arg((fs::path(QV_SOURCE_DIR) / "tests/integration/selftest-fixtures/fake_server.py")
                    .string())
            .arg(mode)
            .arg(log.string());
        // Tests assert that this port is above zero before they rely on the server.
        port_ = start_port_server(std::move(cmd), child_);
    }
    ~FakeServer() { (void)child_.kill_and_reap(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // Re-reads the whole log on each call, so the result is a snapshot taken at that moment. Lines
    // that fail strict parsing are skipped rather than reported.
    std::vector<Json> requests() const {
        std::vector<Json> out;
        std::istringstream in(read_file(log_));
        for (std::string l; std::getline(in, l);) {
            if (auto j = parse_json_strict(l)) out.push_back(*j);
        }
        return out;
    }
    // Matches the method and the path exactly as the server received them, so callers must give
    // paths in their percent-encoded form, e.g. "/v1/sandboxes/sb%2F1%20x".
    bool saw(const std::string& method, const std::string& path) const {
        for (const auto& r : requests()) {
            if (r["method"] == method && r["path"] == path) return true;
        }
        return false;
    }

  private:
    fs::path log_;
    Child child_;
    int port_ = 0;
};

// Every test gets a fresh directory, client, empty report and run context. The run context uses
// the shortened timings below, so failing stages end quickly.
struct SandboxStages : ::testing::Test {
    TempDir dir;
    std::shared_ptr<HttpClient> client = *HttpClient::create();
    Json report = new_report(Layer{});
    RunContext run{Layer{}, std::nullopt, quick(), Clock::now(), {}};

    // Polls the sandbox every 10 ms, reads the terminal for at most 1 s, and caps network waits at
    // 5 s.
    static SelfTestTiming quick() {
        SelfTestTiming t;
        t.sandbox_poll = 10ms;
        t.terminal_read = 1s;
        t.network_limit = 5s;
        return t;
    }
    std::expected<void, std::string> stages(const FakeServer& server) {
        // The URL is given with a trailing "/", so the checks on request paths below also show
        // that the slash is dropped when paths are joined.
        return sandbox_stages(server_api(server.url() + "/", "key", client, 10s), report, run);
    }
    // Returns the step names in the order the stages appended them to the report.
    std::vector<std::string> steps() const {
        std::vector<std::string> names;
        for (const auto& s : report["steps"]) names.push_back(s["step"]);
        return names;
    }
};

TEST_F(SandboxStages, ShellCheckReadsTheMarkerAcrossFramesAndIdsAreEncoded) {
    FakeServer server("good", dir / "log");
    ASSERT_GT(server.port(), 0);
    auto outcome = stages(server);
    // The fake has no process routes, so the preview check is what fails.
    ASSERT_FALSE(outcome);
    // The error joins the stage name, the status line and the server's body text.
    EXPECT_EQ(outcome.error(), "starting the preview server: 404 Not Found no such route");
    EXPECT_EQ(steps(), (std::vector<std::string>{"sandbox created", "shell"}));
    // The created step keeps the server's answer as its detail, with the raw id that holds a slash
    // and a space.
    EXPECT_EQ(report["steps"][0]["detail"],
              Json::parse(R"({"id":"sb/1 x","state":"running","isolation":null})"));
    EXPECT_EQ(report["steps"][1]["detail"], "quarnvale-42");
    EXPECT_TRUE(report.contains("launchToShellMs"));

    // The server's URL lost its trailing "/" and the agent's its two; the id stays one segment.
    EXPECT_TRUE(server.saw("POST", "/v1/sandboxes"));
    // "%2F" and "%20" show that the id is percent-encoded into a single path segment, so its slash
    // does not split the path.
    EXPECT_TRUE(server.saw("POST", "/v1/sandboxes/sb%2F1%20x/token"));
    EXPECT_TRUE(server.saw("DELETE", "/v1/sandboxes/sb%2F1%20x"));
    // Every terminal request must offer both subprotocols, with the token in the second, and every
    // "/v1/" request must carry the API key as a bearer token.
    for (const auto& r : server.requests()) {
        if (r["path"] == "/agent/_quarnvale/terminal") {
            EXPECT_EQ(r["protocols"], "quarnvale, quarnvale-token.tok");
        }
        if (r["path"].get<std::string>().starts_with("/v1/")) {
            EXPECT_EQ(r["authorization"], "Bearer key");
        }
    }
}

// In each terminal failure mode the sandbox was created, so the stage fails after that first step.
// It records no shell step and no launch time, and it still sends the DELETE for the sandbox.
TEST_F(SandboxStages, TerminalFailuresAndTheirCleanup) {
    struct Case {
        const char* mode;
        std::string error;  // the whole text, or its beginning when it ends with "…"
    };
    // "PORT" is replaced by the fake server's port at run time. A trailing "…" turns the check
    // into a prefix match.
    const Case cases[] = {
        {"echo-only",
         R"(the terminal never answered; it printed: "prompt$ echo quarnvale-$((6*7))\r\n")"},
        {"close-at-once", R"(the terminal never answered; it printed: "prompt$ ")"},
        {"no-subprotocol", "terminal ws://127.0.0.1:PORT/agent/_quarnvale/terminal: …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        FakeServer server(c.mode, dir / (std::string(c.mode) + ".log"));
        report = new_report(Layer{});
        auto outcome = stages(server);
        ASSERT_FALSE(outcome);
        std::string expected = c.error;
        if (auto at = expected.find("PORT"); at != std::string::npos)
            expected.replace(at, 4, std::to_string(server.port()));
        if (expected.ends_with("…")) {
            // "…" is three bytes in UTF-8, so the string is cut by its encoded length and not by
            // one character.
            expected.resize(expected.size() - std::string("…").size());
            EXPECT_TRUE(outcome.error().starts_with(expected)) << outcome.error();
            // The text must also go on past the prefix, so the client's own description follows
            // it.
            EXPECT_GT(outcome.error().size(), expected.size());
        } else {
            EXPECT_EQ(outcome.error(), expected);
        }
        EXPECT_EQ(steps(), std::vector<std::string>{"sandbox created"});
        EXPECT_FALSE(report.contains("launchToShellMs"));
        EXPECT_TRUE(server.saw("DELETE", "/v1/sandboxes/sb%2F1%20x"));
    }
}

// A failure while creating the sandbox or waiting for it records no step and sends no DELETE at
// all.
TEST_F(SandboxStages, CreationAndWaitFailuresLeaveTheSandbox) {
    const std::pair<const char*, std::string> cases[] = {
        {"create-number", R"(create answered {"id":42})"},
        {"fail-third",
         R"(the sandbox failed: {"id":"sb/1 x","state":"failed","isolation":"process"})"},
    };
    for (const auto& [mode, error] : cases) {
        SCOPED_TRACE(mode);
        FakeServer server(mode, dir / (std::string(mode) + ".log"));
        report = new_report(Layer{});
        auto outcome = stages(server);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), error);
        EXPECT_TRUE(report["steps"].empty());
        for (const auto& r : server.requests()) EXPECT_NE(r["method"], "DELETE");
    }
}

// `api_call` answers with null for 204 and for an empty 200. A body that parses as JSON, even with
// spaces or a newline around it, comes back parsed. A body with anything after the JSON comes back
// as a plain string. Any other status gives "METHOD path: code reason body".
TEST_F(SandboxStages, ApiCallAnswersAndErrors) {
    FakeServer server("good", dir / "log");
    const ServerApi api = server_api(server.url(), "key", client, 10s);
    struct Case {
        std::string path;
        std::expected<Json, std::string> answer;
    };
    const Case cases[] = {
        {"/status/204", Json(nullptr)},
        {"/status/200", Json(nullptr)},
        {"/status/200/ok", Json("ok")},
        {"/status/200/%20%5B1,2%5D%0A", Json::array({1, 2})},
        {"/status/200/%7B%22a%22:1%7D%20x", Json(R"({"a":1} x)")},
        {"/status/404/no%20such",
         std::unexpected("GET /status/404/no%20such: 404 Not Found no such")},
        {"/status/503", std::unexpected("GET /status/503: 503 Service Unavailable ")},
        {"/status/599/x", std::unexpected("GET /status/599/x: 599 <unknown status code> x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(api_call(api, "GET", c.path, std::nullopt, {}), c.answer);
    }

    // A key that would break the header fails before anything is sent.
    const size_t before = server.requests().size();
    // The key contains CR LF, which would start a second header line if it were sent.
    const ServerApi broken = server_api(server.url(), "key\r\nx-injected: 1", client, 10s);
    auto refused = api_call(broken, "POST", "/v1/sandboxes", std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("POST /v1/sandboxes: builder error"))
        << refused.error();
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(SandboxStages, RequestsSpeakOnlyHttp) {
    // A preview or agent URL of another scheme is an error of the client, never a file read.
    SandboxAgent agent{client, {}, "file:///etc", "Bearer t"};
    Answer answer = send_request(*client, sandbox_request(agent, "GET", "/processes"), {});
    ASSERT_FALSE(answer.answered());
    EXPECT_EQ(answer.error->text(), "builder error for url (file:///etc/_quarnvale/processes)");
    // The process check reports both of its requests' failures, joined by "; its output".
    EXPECT_EQ(check_server_process(agent, "p1", {}),
              "server process builder error for url (file:///etc/_quarnvale/processes/p1); its "
              "output builder error for url (file:///etc/_quarnvale/processes/p1/output)");

    // Refused connections name the request and the client's text.
    const ServerApi closed = server_api("http://127.0.0.1:9", "key", client, 10s);
    // Nothing is expected to listen on loopback port 9, so the connection is refused. Only the
    // prefix is checked because the client's detail follows it.
    auto created = api_call(closed, "POST", "/v1/sandboxes", Json::object(), {});
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with(
        "POST /v1/sandboxes: error sending request for url (http://127.0.0.1:9/v1/sandboxes)"))
        << created.error();
}

// A loopback server that answers each connection only after 2 s, and then refuses it: a client
// that waited past its limit would get that refusal, not its time-out.
struct LateListener {
    // The socket is created as the object is built. If bind, listen or getsockname fails, the
    // constructor returns with `port` still 0, which the test asserts against.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    // One thread per accepted connection. Only the acceptor thread touches this vector until it is
    // joined. These jthreads join when the object is destroyed, so teardown can wait out a 2 s
    // sleep.
    std::vector<std::jthread> connections;
    std::jthread acceptor;
    LateListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address is zeroed, so port 0 asks the kernel for a free port. getsockname then
        // writes the chosen port back into `a`, with `len` used both as input and output.
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        acceptor = std::jthread([this] {
            // The loop ends when accept4 fails, which happens once the destructor shuts the socket
            // down.
            for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                connections.emplace_back([c] {
                    std::this_thread::sleep_for(2s);
                    // `sizeof refusal - 1` leaves out the terminating null byte.
                    const char refusal[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                    (void)::send(c, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
                    ::close(c);
                });
        });
    }
    // Shutting down first wakes a blocked accept4 so the join can finish. The descriptor is closed
    // only after the acceptor can no longer use it.
    ~LateListener() {
        ::shutdown(fd, SHUT_RDWR);
        if (acceptor.joinable()) acceptor.join();
        ::close(fd);
    }
};

TEST(TerminalSocket, WaitsAreBoundedAndOnlyPlainConnectionsAreSpoken) {
    LateListener late;
    ASSERT_GT(late.port, 0);
    const std::string authority = "127.0.0.1:" + std::to_string(late.port);
    SelfTestTiming timing;
    // 300 ms is far below the listener's 2 s delay, so the first case must end by this limit and
    // not by the listener's refusal.
    timing.network_limit = 300ms;
    struct Case {
        std::string reply;
        std::string error_prefix;
    };
    // Each reply is parsed as the token answer. The terminal URL is the reply's URL with the path
    // "/_quarnvale/terminal" appended, "http" becomes "ws" and "https" becomes "wss". The last
    // three cases fail before any connection is made.
    const Case cases[] = {
        // A handshake not answered within the network limit ends there.
        {R"({"url":"http://)" + authority + R"(","token":"t"})",
         "terminal ws://" + authority +
             "/_quarnvale/terminal: The socket was closed due to a timeout"},
        // An encrypted URL is refused once connected, before anything is sent.
        {R"({"url":"https://)" + authority + R"(/","token":"t"})",
         "terminal wss://" + authority +
             "/_quarnvale/terminal: this client speaks unencrypted connections only"},
        {R"({"url":"ftp://)" + authority + R"(","token":"t"})",
         "terminal ftp://" + authority + "/_quarnvale/terminal: URL scheme not supported: ftp"},
        {R"({"url":"http://)" + authority + R"(","token":"t\nx"})", "token is not a header value"},
        {R"({"url":"http://:80","token":"t"})", "empty host"},
        {R"({"url":null})", "token has no url"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto started = Clock::now();
        auto outcome = check_terminal(Json::parse(c.reply), timing, {});
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.error_prefix)) << outcome.error();
        // The elapsed time is printed for inspection only. The bound is enforced through the
        // timeout text of the first case.
        std::cout << "ended after " << std::chrono::duration<double>(Clock::now() - started).count()
                  << " s\n";
    }
}

}  // namespace
}  // namespace qv::selftest
