// Large bodies through the whole way to a real page and back: loopback server → api_fetch on the
// HTTP reactor → Base64 chunk events on a channel → the bridge → the page, which decodes the chunks
// as the UI's transport does; the same body fetched by the page straight from the server as the
// ceiling; and a large request body sent up by the page through api_fetch. Reports throughput,
// the program's heap after each round, the process tree's peak memory during each round and the
// longest stall of the main loop. Needs a display (xvfb-run -a).
//
//   proxy_page_bench [body MiB, default 64] [rounds of each mode, default 3] [upload MiB, default 75]
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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
double mib(double bytes) { return bytes / (1 << 20); }

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- memory of the process tree ------------------------------------------------------------

// This process and every descendant (the web and network processes, and whatever wraps them).
std::vector<int> process_tree() {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<int> tree{getpid()};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (int child : children[tree[i]]) tree.push_back(child);
    }
    return tree;
}

// Pss and the private pages (clean and dirty: what no other process maps) in bytes from
// /proc/<pid>/smaps_rollup (0 for a process that is gone). Pss splits each library page among all
// processes that map it, so another WebKit program running on the machine lowers it by tens of
// MiB; the private figure does not move with it.
std::pair<double, double> pss_private(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    double pss = 0, priv = 0;
    std::string key;
    double kib = 0;
    std::string unit;
    while (in >> key) {
        if (key == "Pss:") {
            in >> kib >> unit;
            pss = kib * 1024;
        } else if (key == "Private_Clean:" || key == "Private_Dirty:") {
            in >> kib >> unit;
            priv += kib * 1024;
        } else {
            in.ignore(1 << 12, '\n');
        }
    }
    return {pss, priv};
}

// Which process of the tree a reading belongs to: this program, the web process, the network
// process, or anything else (a wrapper, a helper).
enum Part { kProgram, kWeb, kNetwork, kOther, kParts };
constexpr const char* kPartNames[kParts] = {"program", "web", "network", "other"};

Part part_of(int pid) {
    if (pid == getpid()) return kProgram;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    // The kernel keeps the first 15 characters of the name.
    if (comm.starts_with("WebKitWebProces")) return kWeb;
    if (comm.starts_with("WebKitNetworkPr")) return kNetwork;
    return kOther;
}

// One reading of the tree: Pss and private pages summed, and Pss per part.
struct TreeReading {
    double pss = 0, priv = 0;
    double part_pss[kParts] = {};
};

TreeReading read_tree() {
    TreeReading r;
    for (int pid : process_tree()) {
        const auto [p, s] = pss_private(pid);
        r.pss += p;
        r.priv += s;
        r.part_pss[part_of(pid)] += p;
    }
    return r;
}

// Samples the tree every 20 ms and keeps, since the last reset, the highest summed Pss and private pages,
// the reading at the highest Pss (where the peak lives) and each part's own highest Pss.
class TreeSampler {
  public:
    TreeSampler() : thread_([this] { run(); }) {}
    ~TreeSampler() {
        stop_ = true;
        thread_.join();
    }
    void reset() {
        std::lock_guard lk(m_);
        at_peak_ = TreeReading{};
        peak_priv_ = 0;
        std::fill(std::begin(part_peak_), std::end(part_peak_), 0.0);
    }
    Json peak() {
        std::lock_guard lk(m_);
        Json at_peak = Json::object(), part_peak = Json::object();
        for (int p = 0; p < kParts; ++p) {
            at_peak[kPartNames[p]] = at_peak_.part_pss[p];
            part_peak[kPartNames[p]] = part_peak_[p];
        }
        return Json{{"peakPss", at_peak_.pss},
                    {"peakPrivate", peak_priv_},
                    {"atPeak", at_peak},
                    {"partPeak", part_peak}};
    }

  private:
    void run() {
        while (!stop_) {
            const TreeReading r = read_tree();
            {
                std::lock_guard lk(m_);
                if (r.pss > at_peak_.pss) at_peak_ = r;
                peak_priv_ = std::max(peak_priv_, r.priv);
                for (int p = 0; p < kParts; ++p) {
                    part_peak_[p] = std::max(part_peak_[p], r.part_pss[p]);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex m_;
    TreeReading at_peak_;
    double peak_priv_ = 0;
    double part_peak_[kParts] = {};
    std::thread thread_;
};

// The program's own heap once freed memory went back to the system.
Json trimmed_heap() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return Json{{"heapBytes", static_cast<double>(info.uordblks + info.hblkhd)},
                {"rssBytes", resident * static_cast<double>(sysconf(_SC_PAGESIZE))}};
}

// ---- the body -------------------------------------------------------------------------------

// The body is made while it is sent, never held: a copy of it in this process would count as the
// program's memory. Byte i is byte (i % 4) of a hash of i / 4, which bench.js checks at sampled
// offsets of every piece it reads, so a lost, repeated or reordered piece shows.
uint8_t pattern_byte(uint64_t i) {
    uint32_t h = static_cast<uint32_t>(i >> 2) * 0x9E3779B1u;
    h ^= h >> 15;
    return static_cast<uint8_t>(h >> (8 * (i & 3)));
}

bool write_pattern(const testing::Conn& c, std::size_t size) {
    std::string slice(std::size_t{256} << 10, '\0');
    for (std::size_t at = 0; at < size; at += slice.size()) {
        const std::size_t n = std::min(slice.size(), size - at);
        for (std::size_t k = 0; k < n; ++k) slice[k] = static_cast<char>(pattern_byte(at + k));
        if (!c.write(std::string_view(slice.data(), n))) return false;
    }
    return true;
}

// ---- stalls of the main loop ----------------------------------------------------------------

// A tick every 5 ms on the main loop; the longest gap between two ticks since the last reset.
struct StallWatch {
    static constexpr guint kTickMs = 5;
    Clock::time_point last = Clock::now();
    double longest_ms = 0;

    void start() {
        g_timeout_add(
            kTickMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<StallWatch*>(data);
                const auto now = Clock::now();
                self->longest_ms = std::max(
                    self->longest_ms,
                    std::chrono::duration<double, std::milli>(now - self->last).count());
                self->last = now;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    void reset() {
        last = Clock::now();
        longest_ms = 0;
    }
};

struct Summary {
    std::vector<double> rate, peak_pss, peak_private, stall;
    std::vector<double> at_peak[kParts], part_peak[kParts];
};

// "program/web/network" of a reading's parts in MiB, e.g. "96/210/31".
std::string parts_text(const Json& parts) {
    std::string text;
    for (int p = 0; p < kOther; ++p) {
        if (p) text += "/";
        text += std::to_string(static_cast<int>(mib(parts.value(kPartNames[p], 0.0)) + 0.5));
    }
    if (const double other = parts.value(kPartNames[kOther], 0.0); other > 0) {
        text += "+" + std::to_string(static_cast<int>(mib(other) + 0.5));
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long body_mib = argc > 1 ? std::atol(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const long upload_mib = argc > 3 ? std::atol(argv[3]) : 75;
    if (body_mib <= 0 || rounds <= 0 || upload_mib < 0) {
        std::fprintf(stderr, "usage: %s [body MiB] [rounds] [upload MiB]\n", argv[0]);
        return 2;
    }
    const std::size_t body_size = static_cast<std::size_t>(body_mib) << 20;
    auto head_for = [&](bool cross_origin) {
        return std::string("HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n") +
               (cross_origin ? "access-control-allow-origin: *\r\n" : "") +
               "content-length: " + std::to_string(body_size) + "\r\nconnection: close\r\n\r\n";
    };
    const std::string proxy_head = head_for(false), direct_head = head_for(true);
    const std::string upload_answer =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n"
        "connection: close\r\n\r\n{}";

    // How long the server took to hand the whole body to the kernel, per request: the page's
    // figure against this shows how far the page trails the reactor.
    std::mutex m;
    std::vector<double> server_ms;
    std::vector<std::string> keys;
    std::vector<std::size_t> uploaded;
    // Upload bodies are checked byte by byte as they arrive and kept nowhere (see below).
    std::atomic<std::size_t> wrong_upload_bytes{0};
    auto check_upload = [&](const testing::Received& r, std::size_t offset,
                            std::string_view piece) {
        if (r.target != "/v1/upload") return;
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < piece.size(); ++k) {
            wrong += static_cast<uint8_t>(piece[k]) != pattern_byte(offset + k);
        }
        wrong_upload_bytes += wrong;
    };
    auto serve = [&](const testing::Conn& c, const testing::Received& r) {
        const auto t0 = Clock::now();
        if (r.target == "/v1/upload") {
            c.write(upload_answer);
        } else {
            c.write(r.target == "/direct/blob" ? direct_head : proxy_head);
            write_pattern(c, body_size);
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lk(m);
        if (r.target == "/v1/upload") uploaded.push_back(r.body_size);
        else server_ms.push_back(ms);
        for (const auto& v : r.values("authorization")) keys.push_back(v);
    };
    testing::LoopbackServer server(serve, check_upload);

    App app;
    app.http = *HttpClient::create();
    app.connection = Connection{server.url(), "bench-key"};

    WebAssetTable table{bench::page_assets, bench::page_assets_count, {}};
    table.global_script_hashes = embedded_web_assets().global_script_hashes;
    AppContext ctx = build_generated_context(table);
    // The direct fetch needs the loopback server, which the program's own page may not reach.
    for (auto& [directive, sources] : ctx.csp) {
        if (directive == "connect-src") sources += " http://127.0.0.1:*";
    }

    // A warm-up round of each mode first, then `rounds` of each, alternating; the uploads last.
    const std::vector<std::string> modes = {"direct", "ui", "bridge"};
    Json plan = Json::array();
    for (int i = 0; i <= rounds; ++i) {
        for (const auto& mode : modes) plan.push_back(Json{{"mode", mode}, {"warmup", i == 0}});
    }
    if (upload_mib > 0) {
        for (int i = 0; i <= rounds; ++i) plan.push_back(Json{{"mode", "upload"}, {"warmup", i == 0}});
    }

    TreeSampler sampler;
    StallWatch stalls;
    Json results;
    bool done = false;
    auto handler = [&](CommandCall&& call) -> bool {
        const std::string& name = call.name();
        if (name == "bench_config") {
            call.resolve(Json{{"url", server.url() + "/v1/blob"},
                              {"directUrl", server.url() + "/direct/blob"},
                              {"uploadUrl", server.url() + "/v1/upload"},
                              {"uploadBytes", upload_mib << 20},
                              {"plan", plan}});
        } else if (name == "bench_heap") {
            call.resolve(trimmed_heap());
        } else if (name == "bench_begin") {
            sampler.reset();
            stalls.reset();
            call.resolve(Json());
        } else if (name == "bench_end") {
            Json watched = sampler.peak();
            watched["stallMs"] = stalls.longest_ms;
            call.resolve(watched);
        } else if (name == "bench_done") {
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
    const guint limit_s =
        static_cast<guint>(120 + (body_mib * 3 + upload_mib) * 2 * (rounds + 1));
    g_timeout_add_seconds(
        limit_s,
        [](gpointer) -> gboolean {
            std::fprintf(stderr, "the page did not finish in time\n");
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<StallWatch*>(data)->start();
            return G_SOURCE_REMOVE;
        },
        &stalls, nullptr);

    auto ran = run_application(std::move(ctx), handler, nullptr);
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    if (!done) return 1;

    std::printf(
        "body %ld MiB, upload %ld MiB, %d measured rounds of each mode after one warm-up, "
        "%ld cores\n",
        body_mib, upload_mib, rounds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("tree Pss split: program/web/network MiB (+ other processes), at the tree's peak\n");
    std::printf("%-7s %6s %7s %8s %9s %8s %9s %13s %9s %9s %9s\n", "mode", "MiB", "chunks",
                "head ms", "total ms", "MB/s", "tree Pss", "split", "tree priv", "stall ms",
                "heap MiB");
    const Json& list = results.value("rounds", Json::array());
    const double heap_start = results.contains("heapStart")
                                  ? results["heapStart"]["heapBytes"].get<double>()
                                  : 0;
    std::map<std::string, Summary> by_mode;
    bool exact = true;
    std::vector<double> proxy_heap;  // after each proxy round, in order
    for (const Json& r : list) {
        const std::string mode = r["mode"];
        const double bytes = r["bytes"].get<double>();
        const double ms = r["ms"].get<double>();
        const bool warmup = r["warmup"].get<bool>();
        const double expected = mode == "upload" ? static_cast<double>(upload_mib << 20)
                                                 : static_cast<double>(body_size);
        exact = exact && bytes == expected;
        const double heap = r["heap"].is_object() ? r["heap"]["heapBytes"].get<double>() : -1;
        if (heap >= 0 && (mode == "ui" || mode == "bridge")) proxy_heap.push_back(heap);
        std::printf("%-7s %6.1f %7.0f %8.1f %9.1f %8.1f %9.0f %13s %9.0f %9.1f %9s%s\n",
                    mode.c_str(), mib(bytes), r["chunks"].get<double>(), r["headMs"].get<double>(),
                    ms, mb_per_s(bytes, ms), mib(r["peakPss"].get<double>()),
                    parts_text(r["atPeak"]).c_str(), mib(r["peakPrivate"].get<double>()),
                    r["stallMs"].get<double>(),
                    heap >= 0 ? std::to_string(static_cast<int>(mib(heap))).c_str() : "-",
                    warmup ? "  (warm-up)" : "");
        if (warmup) continue;
        auto& s = by_mode[mode];
        s.rate.push_back(mb_per_s(bytes, ms));
        s.peak_pss.push_back(mib(r["peakPss"].get<double>()));
        s.peak_private.push_back(mib(r["peakPrivate"].get<double>()));
        s.stall.push_back(r["stallMs"].get<double>());
        for (int p = 0; p < kParts; ++p) {
            s.at_peak[p].push_back(r["atPeak"].value(kPartNames[p], 0.0));
            s.part_peak[p].push_back(r["partPeak"].value(kPartNames[p], 0.0));
        }
    }
    std::printf("medians (MB/s, tree Pss peak MiB, tree private peak MiB, longest main-loop stall "
                "ms; Pss of program/web/network at the tree's peak, and each one's own peak):\n");
    auto median_parts = [](const std::vector<double> (&values)[kParts]) {
        Json parts = Json::object();
        for (int p = 0; p < kParts; ++p) parts[kPartNames[p]] = median(values[p]);
        return parts_text(parts);
    };
    for (const auto& [mode, s] : by_mode) {
        std::printf("  %-7s %8.1f MB/s  %6.0f MiB  %6.0f MiB  %7.1f ms   at peak %-13s own peaks %s\n",
                    mode.c_str(), median(s.rate), median(s.peak_pss), median(s.peak_private),
                    median(s.stall),
                    median_parts(s.at_peak).c_str(), median_parts(s.part_peak).c_str());
    }
    if (by_mode.contains("direct") && by_mode.contains("ui")) {
        std::printf("ui / direct: %.2f\n", median(by_mode["ui"].rate) / median(by_mode["direct"].rate));
    }
    if (results.contains("idle")) {
        const Json& idle = results["idle"];
        std::printf("tree at rest (1 s before the rounds): Pss %.0f MiB (program/web/network %s), "
                    "private %.0f MiB\n",
                    mib(idle["peakPss"].get<double>()), parts_text(idle["atPeak"]).c_str(),
                    mib(idle["peakPrivate"].get<double>()));
    }
    std::printf("page decodes Base64 with %s\n", results.value("nativeBase64", false)
                                                     ? "the platform's Uint8Array.fromBase64"
                                                     : "the table decoder");
    std::printf("program heap after trim: %.1f MiB at start", mib(heap_start));
    if (proxy_heap.size() >= 3) {
        std::printf(", %.1f MiB after three bodies through api_fetch (%+.1f MiB)", mib(proxy_heap[2]),
                    mib(proxy_heap[2] - heap_start));
    }
    if (!proxy_heap.empty()) {
        std::printf(", %.1f MiB after all %zu (%+.1f MiB)", mib(proxy_heap.back()),
                    proxy_heap.size(), mib(proxy_heap.back() - heap_start));
    }
    std::printf("\n");
    if (results.contains("error")) {
        std::fprintf(stderr, "the page reported: %s\n", results["error"].dump().c_str());
        return 1;
    }
    bool key_swapped = !keys.empty();
    for (const auto& k : keys) key_swapped = key_swapped && k == "Bearer bench-key";
    bool uploads_whole = wrong_upload_bytes.load() == 0;
    for (auto n : uploaded) uploads_whole = uploads_whole && n == static_cast<std::size_t>(upload_mib << 20);
    if (!exact || !key_swapped || !uploads_whole) {
        std::fprintf(stderr, "%s\n",
                     !exact ? "a round did not receive the whole body"
                     : !key_swapped ? "the key did not reach the server as expected"
                                    : "an upload did not reach the server whole and unchanged");
        return 1;
    }
    return 0;
}
