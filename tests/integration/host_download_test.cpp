#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/sha256.h"
#include "host/credentials.h"
#include "host/download.h"
#include "host_support.h"

namespace qv {
namespace {

using namespace testing_host;
using namespace std::chrono_literals;

struct HostDownload : ::testing::Test {
    TempDir root, out;
    std::unique_ptr<LoopbackServer> server;
    std::vector<Progress> messages;
    ProgressSink sink = [this](Progress p) { messages.push_back(std::move(p)); };

    void SetUp() override {
        write_file(root / "small.bin", "hello, pinned world\n");
        server = std::make_unique<LoopbackServer>(root.path);
        ASSERT_GT(server->port(), 0);
    }
    Pinned pin_for(const std::string& path, const std::string& file) {
        return {server->url(path), sha256_hex(read_file(root / file))};
    }
    std::expected<void, DownloadError> fetch(const Pinned& pin, const fs::path& dest) {
        return download_pinned(pin, dest, "Downloading Lima 2.3.0", sink, {});
    }
};

TEST_F(HostDownload, FollowsARedirectAndPlacesTheFile) {
    auto dest = out / "sub/lima-2.3.0.tar.gz";
    ASSERT_TRUE(fetch(pin_for("/redirect/small.bin", "small.bin"), dest));
    EXPECT_EQ(read_file(dest), "hello, pinned world\n");
    EXPECT_FALSE(fs::exists(out / "sub/lima-2.3.0.tar.partial"));
    EXPECT_TRUE(messages.empty());  // no message below 8 MiB, none for the end
}

TEST_F(HostDownload, UpperCasePinAccepted) {
    auto pin = pin_for("/file/small.bin", "small.bin");
    for (auto& c : pin.sha256) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(fetch(pin, out / "small"));
    EXPECT_TRUE(file_sha256(pin, "hello, pinned world\n"));
}

TEST_F(HostDownload, ProgressAtEach8MiBBoundary) {
    const size_t size = 20u << 20;
    write_file(root / "big.bin", std::string(size, 'x'));
    for (const char* route : {"/file/big.bin", "/chunked/big.bin"}) {
        messages.clear();
        ASSERT_TRUE(fetch(pin_for(route, "big.bin"), out / "big.wsl")) << route;
        ASSERT_EQ(messages.size(), 2u) << route;
        for (size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].step, "download");
            EXPECT_EQ(messages[i].detail, "Downloading Lima 2.3.0");
            ASSERT_TRUE(messages[i].done);
            EXPECT_GE(*messages[i].done, (i + 1) << 23);
            EXPECT_LT(*messages[i].done, (i + 2) << 23);
        }
        if (std::string(route).starts_with("/chunked"))
            EXPECT_EQ(messages[0].total, std::nullopt);
        else
            EXPECT_EQ(messages[0].total, size);
    }
}

TEST_F(HostDownload, DigestMismatchKeepsTheDestination) {
    auto dest = out / "ubuntu.wsl";
    write_file(dest, "the old image");
    Pinned pin{server->url("/file/small.bin"), std::string(64, '0')};
    auto r = fetch(pin, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), pin.url + " has SHA-256 " + sha256_hex("hello, pinned world\n") +
                                    ", but this build pins " + pin.sha256);
    EXPECT_EQ(read_file(dest), "the old image");
    EXPECT_FALSE(fs::exists(out / "ubuntu.partial"));
}

TEST_F(HostDownload, ErrorTexts) {
    // Status: nothing written.
    Pinned missing{server->url("/file/nope.bin"), std::string(64, '0')};
    auto r = fetch(missing, out / "a/nope.bin");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), missing.url + " answered 404 Not Found");
    EXPECT_FALSE(fs::exists(out / "a/nope.partial"));

    // Request: nobody listens.
    Pinned refused{"http://127.0.0.1:1/x", std::string(64, '0')};
    r = fetch(refused, out / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::Request);
    EXPECT_TRUE(r.error().text().starts_with("downloading http://127.0.0.1:1/x: "))
        << r.error().text();

    // Only http and https are spoken.
    write_file(out / "secret", "s");
    Pinned local{"file://" + (out / "secret").string(), sha256_hex("s")};
    r = fetch(local, out / "copy");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::Request);
    EXPECT_FALSE(fs::exists(out / "copy"));

    // Write: the destination's parent is a file; the text names the destination.
    write_file(out / "plain", "f");
    auto dest = out / "plain/lima.tar.gz";
    r = fetch(pin_for("/file/small.bin", "small.bin"), dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "writing " + dest.string() + ": Not a directory");
}

// A value of /proc/self/status in bytes ("VmHWM", "VmRSS"), or 0.
size_t status_bytes(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    return 0;
}

TEST_F(HostDownload, ASlowDiskHoldsTheNetworkReadNotTheMemory) {
    const size_t size = size_t(300) << 20;
    Sha256 zeros;
    const std::string mib(size_t(1) << 20, '\0');
    for (size_t i = 0; i < size; i += mib.size()) zeros.update(mib);
    const Pinned pin{server->url("/zeros/" + std::to_string(size)), to_hex(zeros.finish())};

    // The writer stalls for 4 s at its first progress message; the loopback server could send
    // the whole body meanwhile.
    bool stalled = false;
    ProgressSink slow = [&](Progress) {
        if (!std::exchange(stalled, true)) std::this_thread::sleep_for(4s);
    };
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak below starts from here
    }
    const size_t before = status_bytes("VmRSS");
    auto dest = out / "zeros.img";
    ASSERT_TRUE(download_pinned(pin, dest, "Downloading zeros", slow, {}));
    const size_t peak = status_bytes("VmHWM");
    EXPECT_TRUE(stalled);
    EXPECT_EQ(fs::file_size(dest), size);
    fs::remove(dest);
    // One piece waits at a time: a few MiB at most, where holding the body took 300 MiB.
    ASSERT_GT(before, 0u);
    EXPECT_LT(peak - std::min(peak, before), size_t(32) << 20)
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

TEST(HostDownloadNames, PartialPath) {
    struct Case {
        const char* dest;
        const char* partial;
    } cases[] = {
        {"/d/lima-2.3.0.tar.gz", "/d/lima-2.3.0.tar.partial"},
        {"/d/ubuntu.wsl", "/d/ubuntu.partial"},
        {"/d/image", "/d/image.partial"},
        {"/d/.hidden", "/d/.hidden.partial"},
        {"/d/lima-2.3.0", "/d/lima-2.3.partial"},
    };
    for (const auto& c : cases) EXPECT_EQ(partial_path(c.dest).string(), c.partial);
}

TEST(HostDownloadNames, ProgressBoundaries) {
    struct Case {
        uint64_t done, next;
        bool crossed;
    } cases[] = {
        {0, 8388608, true},  {0, 8388607, false},         {5 << 20, 10 << 20, true},
        {0, 5 << 20, false}, {10 << 20, 15 << 20, false}, {0, 40 << 20, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crosses_progress_step(c.done, c.next), c.crossed) << c.next;
}

// "/moved" `n` times: each is one redirect on the way to the path after them.
std::string moved_times(int n) {
    std::string path;
    for (int i = 0; i < n; ++i) path += "/moved";
    return path;
}

TEST_F(HostDownload, ReadinessProbe) {
    TempDir logdir;
    auto log = logdir / "requests.log";
    LoopbackServer logged(root.path, log);
    std::string base = logged.url("");
    struct Case {
        std::string url, key;
        bool answers;
    } cases[] = {
        {base, "good", true},
        {base + "//", "good", true},
        {base + "/P", "good", true},
        {logged.url("/moved"), "good", true},  // 302 to the readiness route, followed
        {logged.url("/moved"), "wrong", false},
        // The key follows a redirect only to a /v1/ path of the same origin.
        {logged.url("/capture"), "good", false},    // 302 to /captured-redirect: no key there
        {logged.url("/elsewhere"), "good", false},  // 302 to localhost: another origin
        {logged.url(moved_times(10) + "/status/204"), "good", true},
        {logged.url(moved_times(11) + "/status/204"), "good", false},  // one redirect too many
        {base, "wrong", false},
        {logged.url("/status/500"), "good", false},
        {"http://127.0.0.1:1", "good", false},
        {"not a url", "good", false},
        {base, "good\nx-injected: 1", false},
        {base + "\r\nx: 1", "good", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_server({c.url, c.key}, {}), c.answers) << c.url << " " << c.key;
    // The line-break cases sent nothing.
    auto requests = read_file(log);
    EXPECT_EQ(requests.find("injected"), std::string::npos);
    EXPECT_EQ(requests.find("x: 1"), std::string::npos);
    // The redirect was followed, without the key.
    EXPECT_NE(
        requests.find(R"({"method": "GET", "path": "/captured-redirect", "authorization": null})"),
        std::string::npos)
        << requests;
    EXPECT_EQ(requests.find(R"("/captured-redirect", "authorization": "Bearer)"),
              std::string::npos);

    // A server that never answers costs the probe its limit; one that answers after it is too
    // late, though within the 5 s a probe takes by default.
    EXPECT_FALSE(probe_server({logged.url("/hang"), "good"}, {}, 300ms));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_server({logged.url("/late/2000"), "good"}, {}, 300ms));
    std::cout << "the late server's probe gave up after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << " s\n";
    EXPECT_TRUE(probe_server({logged.url("/late/100"), "good"}, {}));
}

}  // namespace
}  // namespace qv
