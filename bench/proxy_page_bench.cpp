// A large body through the whole way to a real page: loopback server → api_fetch on the HTTP
// reactor → Base64 chunk events on a channel → the bridge → the page, which decodes the chunks as
// the UI's transport does and reports bytes and time. Needs a display (xvfb-run -a).
//
//   proxy_page_bench [body MiB, default 64] [rounds of each mode, default 3]
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "proxy_support.h"
#include "webview/webview.h"

namespace qv::bench {
extern const EmbeddedAsset page_assets[];
extern const std::size_t page_assets_count;
}  // namespace qv::bench

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double mb_per_s(double bytes, double ms) { return ms > 0 ? bytes / 1e6 / (ms / 1e3) : 0; }

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [body MiB] [rounds]\n", argv[0]);
        return 2;
    }
    const std::string body = testing::random_bytes(static_cast<std::size_t>(mib) << 20, 11);
    const std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
        std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";

    // How long the server took to hand the whole body to the kernel, per request: the page's
    // figure against this shows how far the page trails the reactor.
    std::mutex m;
    std::vector<double> server_ms;
    std::vector<std::string> keys;
    testing::LoopbackServer server([&](const testing::Conn& c, const testing::Received& r) {
        const auto t0 = Clock::now();
        c.write(head);
        c.write(body);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lk(m);
        server_ms.push_back(ms);
        for (const auto& v : r.values("authorization")) keys.push_back(v);
    });

    App app;
    app.http = *HttpClient::create();
    app.connection = Connection{server.url(), "bench-key"};

    WebAssetTable table{bench::page_assets, bench::page_assets_count, {}};
    table.global_script_hashes = embedded_web_assets().global_script_hashes;
    AppContext ctx = build_generated_context(table);

    // A warm-up round of each mode first, then `rounds` of each, alternating.
    Json plan = Json::array({"ui", "bridge"});
    for (int i = 0; i < rounds; ++i) {
        plan.push_back("ui");
        plan.push_back("bridge");
    }

    Json results;
    bool done = false;
    auto handler = [&](CommandCall&& call) -> bool {
        if (call.name() == "bench_config") {
            call.resolve(Json{{"url", server.url() + "/v1/blob"}, {"plan", plan}});
        } else if (call.name() == "bench_done") {
            results = call.args();
            done = true;
            call.resolve(Json());
            gtk_main_quit();
        } else {
            // api_fetch and api_abort take the program's own way.
            return host_commands_dispatch(app, std::move(call));
        }
        return true;
    };
    const guint limit_s = static_cast<guint>(60 + mib * 4 * (rounds + 1));
    g_timeout_add_seconds(
        limit_s,
        [](gpointer) -> gboolean {
            std::fprintf(stderr, "the page did not finish in time\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);

    auto ran = run_application(std::move(ctx), handler, nullptr);
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    if (!done) return 1;

    std::printf("body %ld MiB (%zu bytes), %d measured rounds of each mode after one warm-up\n",
                mib, body.size(), rounds);
    std::printf("%-7s %12s %10s %9s %9s %10s %11s\n", "mode", "bytes", "chunks", "head ms",
                "total ms", "MB/s", "server ms");
    const Json& list = results.value("rounds", Json::array());
    std::vector<double> ui, bridge;
    bool exact = true;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& r = list[i];
        const std::string mode = r["mode"];
        const double bytes = r["bytes"].get<double>();
        const double ms = r["ms"].get<double>();
        const double rate = mb_per_s(bytes, ms);
        exact = exact && static_cast<std::size_t>(bytes) == body.size();
        const double srv = i < server_ms.size() ? server_ms[i] : 0;
        std::printf("%-7s %12.0f %10.0f %9.1f %9.1f %10.1f %11.1f%s\n", mode.c_str(), bytes,
                    r["chunks"].get<double>(), r["headMs"].get<double>(), ms, rate, srv,
                    i < 2 ? "  (warm-up)" : "");
        if (i >= 2) (mode == "ui" ? ui : bridge).push_back(rate);
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "page-side throughput, median: %.1f MB/s decoded as the UI does (ui), "
        "%.1f MB/s counted only (bridge)\n",
        median(ui), median(bridge));
    std::printf("peak RSS of the program (web processes not counted): %.0f MiB\n",
                static_cast<double>(usage.ru_maxrss) / 1024);
    if (results.contains("error")) {
        std::fprintf(stderr, "the page reported: %s\n", results["error"].dump().c_str());
        return 1;
    }
    bool key_swapped = !keys.empty();
    for (const auto& k : keys) key_swapped = key_swapped && k == "Bearer bench-key";
    if (!exact || !key_swapped) {
        std::fprintf(stderr, "%s\n",
                     !exact ? "a round did not receive the whole body"
                            : "the key did not reach the server as expected");
        return 1;
    }
    return 0;
}
