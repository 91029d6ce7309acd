// Test helpers for the proxy: a raw loopback HTTP server whose answers each test writes byte by
// byte, and a channel that records what the page would receive.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "api/proxy.h"
#include "app/app.h"
#include "base/base64.h"
#include "base/json.h"

namespace qv::testing {

using namespace std::chrono_literals;

struct Received {
    std::string method;
    std::string target;
    HeaderPairs headers;              // names as sent
    std::optional<std::string> body;  // present when the request carried content-length
    size_t body_size = 0;             // also when the body went to a sink instead

    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                out.push_back(v);
            }
        }
        return out;
    }
};

// One accepted connection, handed to the test's handler after the request was read.
struct Conn {
    int fd;
    bool write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Waits until the peer closes the connection (or `limit` passes); true when it closed.
    bool wait_closed(std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[512];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return true;
            }
        }
        return false;
    }
    // Resets the connection (RST instead of FIN) when it is closed.
    void reset_on_close() const {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
};

// A listening socket on an ephemeral port of 127.0.0.1: its descriptor and port.
inline std::pair<int, uint16_t> listen_on_loopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

// Accepts connections on a loopback port and serves each on a thread of its own, numbered from 1.
// `stop` (or destruction) stops accepting and joins every thread: an owner whose `serve` uses its
// own members calls it first thing in its destructor.
class ConnectionAcceptor {
  public:
    using Serve = std::function<void(int fd, int connection)>;

    explicit ConnectionAcceptor(int backlog) {
        std::tie(listen_fd_, port_) = listen_on_loopback(backlog);
    }
    ~ConnectionAcceptor() { stop(); }

    // Starts accepting; called once.
    void start(Serve serve) {
        serve_ = std::move(serve);
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        if (stopping_.exchange(true)) return;
        if (thread_.joinable()) thread_.join();
        ::close(listen_fd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lk(m_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    bool stopping() const { return stopping_; }
    uint16_t port() const { return port_; }
    int connections() const { return count_.load(); }

  private:
    void run() {
        while (!stopping_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int n = ++count_;
            std::lock_guard lk(m_);
            workers_.emplace_back([this, fd, n] { serve_(fd, n); });
        }
    }

    Serve serve_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::thread> workers_;
};

class LoopbackServer {
  public:
    using Handler = std::function<void(const Conn&, const Received&)>;
    // Takes a request's body piece by piece as it arrives (`offset` is where the piece starts in
    // the body), on the connection's own thread.
    using BodySink =
        std::function<void(const Received& head, size_t offset, std::string_view piece)>;

    // With a `sink`, bodies are handed to it and kept nowhere: a large one would otherwise cost
    // the test's process several copies of it.
    explicit LoopbackServer(Handler handler, BodySink sink = nullptr)
        : handler_(std::move(handler)), sink_(std::move(sink)) {
        acceptor_.start([this](int fd, int) { serve(fd); });
    }

    ~LoopbackServer() { acceptor_.stop(); }

    uint16_t port() const { return acceptor_.port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
    int connections() const { return acceptor_.connections(); }

    std::vector<Received> received() {
        std::lock_guard lk(m_);
        return received_;
    }

  private:
    std::optional<Received> read_request(int fd) const {
        std::string data;
        char buf[65536];
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<size_t>(n));
        }
        Received r;
        std::string_view head(data.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        r.method = std::string(request_line.substr(0, sp1));
        r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        size_t content_length = 0;
        bool has_length = false;
        while (pos < head.size()) {
            auto e = head.find("\r\n", pos);
            if (e == std::string_view::npos) e = head.size();
            std::string_view line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            r.headers.emplace_back(name, std::string(value));
            if (r.values("content-length").size() == 1 && !has_length) {
                has_length = true;
                content_length = std::stoul(std::string(value));
            }
            pos = e + 2;
        }
        std::string body = data.substr(head_end + 4);
        data = std::string();
        if (sink_ && has_length) {
            r.body_size = body.size();
            if (!body.empty()) sink_(r, 0, body);
            while (r.body_size < content_length) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return std::nullopt;
                sink_(r, r.body_size, std::string_view(buf, static_cast<size_t>(n)));
                r.body_size += static_cast<size_t>(n);
            }
            return r;
        }
        while (has_length && body.size() < content_length) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            body.append(buf, static_cast<size_t>(n));
        }
        r.body_size = body.size();
        if (has_length) r.body = std::move(body);
        return r;
    }

    void serve(int fd) {
        if (auto r = read_request(fd)) {
            {
                std::lock_guard lk(m_);
                received_.push_back(*r);
            }
            handler_(Conn{fd}, *r);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    Handler handler_;
    BodySink sink_;
    std::mutex m_;
    std::vector<Received> received_;
    ConnectionAcceptor acceptor_{1024};
};

// `n` bytes that the same seed gives again, for bodies that must arrive unchanged.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::string b(n, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        const uint64_t v = gen();
        std::memcpy(b.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return b;
}

// A port of 127.0.0.1 on which nothing listens while this lives: it stays bound here and never
// listens, so no other program can take it meanwhile.
class ClosedPort {
  public:
    ClosedPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port_ = 0;
};

// The `i`-th of the shortest distinct header names (letter case aside): "0" to "-", then "10"…,
// so that 50,000 of them with empty values make a head of about 300 KB.
inline std::string short_header_name(int i) {
    constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz-";
    std::string name;
    do {
        name.insert(name.begin(), alphabet[static_cast<size_t>(i) % alphabet.size()]);
        i /= static_cast<int>(alphabet.size());
    } while (i > 0);
    return name;
}

// The kind of each message, in order.
inline std::vector<std::string> kinds_of(const std::vector<Json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["kind"].get<std::string>());
    return out;
}

// The decoded body carried by the chunk messages among `messages`, joined.
inline std::string chunk_body(const std::vector<Json>& messages) {
    std::string out;
    for (const auto& m : messages) {
        if (m["kind"] == "chunk") out += *base64_decode_strict(m["data"].get<std::string>());
    }
    return out;
}

// A channel that records each message as the page would get it. `gone_after(n)` makes every
// send after the n-th fail, as when the page went away.
class Recorder {
  public:
    Channel channel() {
        Channel ch;
        ch.id = 1;
        ch.send_text = [this, token = token_](std::string text) {
            std::lock_guard lk(m_);
            if (gone_after_ >= 0 && static_cast<int>(texts_.size()) >= gone_after_) {
                ++refused_;
                return false;
            }
            texts_.push_back(std::move(text));
            cv_.notify_all();
            return true;
        };
        return ch;
    }
    // Whether every copy of the channel handed out was dropped again.
    bool released() const { return token_.use_count() == 1; }
    bool wait_released(std::chrono::milliseconds limit = 2s) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!released() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return released();
    }
    void gone_after(int n) {
        std::lock_guard lk(m_);
        gone_after_ = n;
    }
    std::vector<std::string> texts() {
        std::lock_guard lk(m_);
        return texts_;
    }
    std::vector<Json> messages() {
        std::vector<Json> out;
        for (const auto& t : texts()) out.push_back(Json::parse(t));
        return out;
    }
    int refused() {
        std::lock_guard lk(m_);
        return refused_;
    }
    bool wait_for_count(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return texts_.size() >= n; });
    }
    // The decoded body carried by the chunk messages, joined.
    std::string body() { return chunk_body(messages()); }

  private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    int gone_after_ = -1;
    int refused_ = 0;
};

// The answer of one api_fetch call.
class Answer {
  public:
    std::function<void(std::optional<std::string>)> callback() {
        return [this](std::optional<std::string> rejection) {
            std::lock_guard lk(m_);
            ++count_;
            rejection_ = std::move(rejection);
            cv_.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return count_ > 0; });
    }
    int count() {
        std::lock_guard lk(m_);
        return count_;
    }
    std::optional<std::string> rejection() {
        std::lock_guard lk(m_);
        return rejection_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
    std::optional<std::string> rejection_;
};

// An App with a live HTTP client and, when `server_url` is given, a saved connection.
inline std::unique_ptr<App> make_app(std::optional<std::string> server_url,
                                     std::string key = "real-key-123") {
    auto app = std::make_unique<App>();
    app->http = *HttpClient::create();
    if (server_url) app->connection = Connection{*server_url, std::move(key)};
    return app;
}

}  // namespace qv::testing
