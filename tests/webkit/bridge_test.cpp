// The web-view layer in a real window: the fixture page runs its checks through the bridge and
// hands back the results, which are asserted here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "base/runtime.h"
#include "webview/webview.h"
#include "window_support.h"
#include "webview/windows.h"

namespace qv {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Loopback server: answers WebSocket handshakes, and plain HTTP requests without any CORS header,
// as the quarnvale server does. Two pages stand for other origins: /frame runs the frame probe
// inside a cross-origin subframe, /preview is a sandbox page that looks for the bridge.
class LoopbackServer {
public:
    LoopbackServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        std::lock_guard lk(m_);
        for (int c : open_) shutdown(c, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int c : open_) close(c);
    }
    int port() const { return port_; }
    int frame_requests() const { return frame_requests_.load(); }
    int left_page() const { return left_page_.load(); }

private:
    static std::string header(const std::string& req, const std::string& name) {
        auto pos = req.find("\r\n" + name + ": ");
        if (pos == std::string::npos) return "";
        pos += name.size() + 4;
        return req.substr(pos, req.find("\r\n", pos) - pos);
    }
    void serve() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard lk(m_);
            open_.push_back(c);
            workers_.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        {
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            std::string key = header(req, "Sec-WebSocket-Key");
            if (key.empty()) {
                std::string body = "ok";
                if (req.starts_with("GET /away ") || req.starts_with("POST /form ")) {
                    ++left_page_;
                }
                if (req.starts_with("GET /frame ")) {
                    ++frame_requests_;
                    body = "<!doctype html><script>" +
                           read_file(QV_SOURCE_DIR "/tests/fixtures/page/frame-probe.js") +
                           "</script>";
                } else if (req.starts_with("GET /preview ")) {
                    body =
                        "<!doctype html><title>preview</title><script>try { "
                        "webkit.messageHandlers.qvipc.postMessage(JSON.stringify({id: 1, cmd: "
                        "'preview_probe', args: {}})); } catch (e) {}</script>";
                }
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                     "Content-Length: " +
                                     std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
                (void)!write(c, answer.data(), answer.size());
                shutdown(c, SHUT_WR);
                return;
            }
            std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
            unsigned char accept[64];
            EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
            std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                 std::string(reinterpret_cast<char*>(accept)) + "\r\n";
            std::string protocol = header(req, "Sec-WebSocket-Protocol");
            if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
            answer += "\r\n";
            (void)!write(c, answer.data(), answer.size());
            // Hold the socket until the page closes it.
            while (read(c, buf, sizeof buf) > 0) {
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> frame_requests_{0};
    std::atomic<int> left_page_{0};  // requests of the page's attempts to navigate away
    std::thread thread_;
    std::mutex m_;
    std::vector<int> open_;  // closed at the end, after the workers are done
    std::vector<std::thread> workers_;
};

TEST(WebViewLayer, PageBridgePolicyAndWindows) {
    LoopbackServer server;
    App app;
    app.data_dir = "/nonexistent/qv-bridge-data";  // only reported, never touched
    testing::PageResults page;
    Json& results = page.results;
    std::atomic<int> preview_probes{0};
    std::vector<std::string> frame_probes;  // main thread only

    AppContext ctx = testing::fixture_context();
    // Only here may the page frame another origin, so a cross-origin frame can try the bridge.
    ctx.csp.emplace_back("frame-src", "'self' http://127.0.0.1:*");

    auto handler = [&](CommandCall&& call) -> bool {
        if (page.take(call)) return true;
        const std::string& name = call.name();
        if (name == "test_config") {
            call.resolve(Json{{"port", server.port()}});
        } else if (name == "test_stream") {
            auto channel = call.channel_arg("onEvent");
            if (!channel) return true;
            const int count = call.args().value("count", 0);
            auto owned = std::make_shared<CommandCall>(std::move(call));
            // Sent from a worker, as command tasks do.
            spawn([channel = *channel, count, owned](std::stop_token) {
                for (int i = 0; i < count; ++i) channel.send(Json{{"n", i}});
                owned->resolve(Json());
            });
        } else if (name == "test_open_preview") {
            auto opened = open_window({"preview-1",
                                       "http://127.0.0.1:" + std::to_string(server.port()) +
                                           "/preview",
                                       "preview", 400, 300});
            EXPECT_TRUE(opened) << opened.error();
            auto again = open_window({"preview-1", "about:blank", "again", 400, 300});
            EXPECT_FALSE(again);
            if (!again) EXPECT_EQ(again.error(), "a webview with label `preview-1` already exists");
            EXPECT_TRUE(window_label_in_use("preview-1"));
            call.resolve(Json());
        } else if (name == "host_info" && call.args().contains("probe")) {
            frame_probes.push_back(call.args()["probe"].get<std::string>());
            call.resolve(Json());
        } else if (name == "preview_probe") {
            ++preview_probes;
            call.resolve(Json());
        } else {
            return host_commands_dispatch(app, std::move(call));
        }
        return true;
    };
    ASSERT_NO_FATAL_FAILURE(testing::run_fixture_page(std::move(ctx), handler, 60, page));

    const Json& info = results["hostInfo"];
    EXPECT_EQ(info.size(), 6u);
    EXPECT_EQ(info["os"], "linux");
    utsname machine{};
    ASSERT_EQ(::uname(&machine), 0);
    EXPECT_EQ(info["arch"], machine.machine);
    EXPECT_EQ(info["layer"], "native");
    EXPECT_EQ(info["quarnvale"], "0.2.0");
    EXPECT_EQ(info["app"], "0.1.0");
    EXPECT_EQ(info["dataDir"], "/nonexistent/qv-bridge-data");

    EXPECT_EQ(results["unknown"]["err"], "Command nope not found");
    EXPECT_EQ(results["badAbort"]["err"],
              "invalid args `id` for command `api_abort`: invalid value: integer `-1`, expected u64");
    EXPECT_TRUE(results["goodAbort"].contains("ok"));
    EXPECT_EQ(results["badChannel"]["err"],
              "invalid channel value `nonsense`, expected a string in the `__CHANNEL__:ID` format");
    EXPECT_TRUE(results["deep"].contains("err")) << results["deep"];
    EXPECT_TRUE(results["afterMalformed"].contains("ok"));
    EXPECT_EQ(results["channelInOrder"], true);

    EXPECT_EQ(results["uuid"].get<std::string>().size(), 36u);
    EXPECT_EQ(results["secure"], true);
    EXPECT_EQ(results["origin"], "quarnvale://localhost");
    EXPECT_EQ(results["fetch"], "refused TypeError");
    EXPECT_EQ(results["ws"], "open qv.test");
    EXPECT_EQ(results["otherHost"], "refused TypeError");
    EXPECT_NE(results["violations"].dump().find("connect-src"), std::string::npos)
        << results["violations"];

    EXPECT_EQ(results["innerSize"]["ok"]["width"], 1360) << results["innerSize"];
    EXPECT_EQ(results["innerSize"]["ok"]["height"], 880);
    EXPECT_EQ(results["title"]["ok"], "Quarnvale");
    EXPECT_EQ(results["resize"]["err"], "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(results["openOther"]["err"], "Not allowed to open url https://example.org/");
    EXPECT_EQ(results["appName"]["ok"], "Quarnvale");

    EXPECT_EQ(preview_probes.load(), 0) << "a preview window reached a command";

    EXPECT_EQ(results["stayed"], "quarnvale://localhost/index.html");
    EXPECT_EQ(server.left_page(), 0) << "the main view left our page";
    EXPECT_EQ(results["stayedOwnFile"], "quarnvale://localhost/index.html");
    EXPECT_EQ(results["afterOwnFile"]["ok"]["os"], "linux") << results["afterOwnFile"];

    // Each subframe ran its probe, with no bridge of its own and no secret to be had, and none of
    // its calls reached a command; the main page still does.
    // The cross-origin frame, allowed by this test's policy, is not even loaded: the main view
    // shows nothing from another origin, in any frame.
    EXPECT_EQ(results["frames"].size(), 2u) << results["frames"];
    for (const char* frame : {"blank", "srcdoc"}) {
        EXPECT_EQ(results["frames"][frame], "no-bridge,no-secret") << frame;
    }
    EXPECT_EQ(server.frame_requests(), 0);
    EXPECT_TRUE(frame_probes.empty()) << "reached by: " << Json(frame_probes).dump();
    EXPECT_EQ(results["afterFrames"]["ok"]["os"], "linux") << results["afterFrames"];
}

}  // namespace
}  // namespace qv
