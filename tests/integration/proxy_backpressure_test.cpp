// A page that reads slower than the server sends: the stream waits for it instead of piling the
// body up in memory, and still delivers every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "api/proxy.h"
#include "base/base64.h"
#include "proxy_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::LoopbackServer;
using testing::Received;

std::string patterned_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

// A channel whose page takes messages only when told to.
class SlowPage {
public:
    Channel channel() {
        Channel ch;
        ch.id = 1;
        ch.send_text = [this](std::string text) {
            std::lock_guard lk(m_);
            backlog_ += text.size();
            peak_ = std::max(peak_, backlog_);
            texts_.push_back(std::move(text));
            cv_.notify_all();
            return true;
        };
        ch.backlog = [this] {
            std::lock_guard lk(m_);
            return backlog_;
        };
        ch.when_drained = [this](size_t low, std::function<void()> fn) {
            std::unique_lock lk(m_);
            if (backlog_ <= low) {
                lk.unlock();
                fn();
                return;
            }
            waiter_ = std::move(fn);
            ++holds_;
        };
        return ch;
    }

    // The page takes everything sent so far.
    void take_all() {
        std::function<void()> fn;
        {
            std::lock_guard lk(m_);
            backlog_ = 0;
            fn = std::move(waiter_);
            waiter_ = nullptr;
        }
        if (fn) fn();
    }

    size_t backlog() {
        std::lock_guard lk(m_);
        return backlog_;
    }
    size_t peak() {
        std::lock_guard lk(m_);
        return peak_;
    }
    int holds() {
        std::lock_guard lk(m_);
        return holds_;
    }
    bool ended() {
        std::lock_guard lk(m_);
        return !texts_.empty() && texts_.back() == R"({"kind":"end"})";
    }
    std::string body() {
        std::lock_guard lk(m_);
        std::string out;
        for (auto& t : texts_) {
            auto j = Json::parse(t);
            if (j["kind"] == "chunk") out += *base64_decode_strict(j["data"].get<std::string>());
        }
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    size_t backlog_ = 0, peak_ = 0;
    int holds_ = 0;
    std::function<void()> waiter_;
};

TEST(ProxyBackpressure, SlowPageHoldsTheStreamAndLosesNothing) {
    const size_t size = 48u << 20;
    const std::string body = patterned_bytes(size);
    LoopbackServer server([&](const Conn& c, const Received&) {
        c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                "\r\nConnection: close\r\n\r\n");
        c.write(body);
    });
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    SlowPage page;
    AdmittedRequest request{"GET", server.url() + "/v1/big", {}, std::nullopt};
    HttpTransfer transfer = api_stream_response(std::move(request), **client, page.channel(), [] {});

    // Nobody reads: the stream stops near the mark instead of taking the whole body.
    const auto settle = std::chrono::steady_clock::now() + 30s;
    while (page.holds() == 0 && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(page.holds(), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(page.backlog(), 12u << 20);
    EXPECT_FALSE(page.ended());

    // The page reads from time to time: everything arrives, and the backlog never ran away.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!page.ended() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        page.take_all();
    }
    ASSERT_TRUE(page.ended());
    EXPECT_LT(page.peak(), 12u << 20);
    EXPECT_TRUE(page.body() == body);
}

}  // namespace
}  // namespace qv
