// What the server proxy costs: admission and rewriting per request, and streaming a large body into
// a channel next to the same body fetched by plain libcurl from the same loopback server.
//
//   proxy_bench [--benchmark_filter=…] [--benchmark_min_time=2]
//
// QV_BENCH_BODY_MIB sets the streamed body's size (default 64).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "api/proxy.h"
#include "app/app.h"
#include "base/base64.h"
#include "base/json.h"
#include "proxy_support.h"

namespace qv {
namespace {

using testing::Answer;
using testing::Conn;
using testing::LoopbackServer;
using testing::Received;

const Connection kConnection{"http://127.0.0.1:41234", "real-key-123"};

// A request as the page's transport sends it: the usual headers, and a Base64 body or null.
Json page_request(const std::string& method, std::size_t body_bytes) {
    Json headers = Json::array({Json::array({"accept", "application/json"}),
                                Json::array({"authorization", "Bearer placeholder-key-for-pages"}),
                                Json::array({"x-client", "quarnvale-desktop"})});
    Json body = nullptr;
    if (body_bytes > 0) {
        headers.push_back(Json::array({"content-type", "application/octet-stream"}));
        std::string bytes(body_bytes, '\0');
        std::mt19937 gen(7);
        for (auto& c : bytes) c = static_cast<char>(gen());
        body = base64_encode(bytes);
    }
    Json request;
    request["id"] = 17;
    request["method"] = method;
    request["url"] = kConnection.url + "/v1/sandboxes/abc/files?path=%2Fhome";
    request["headers"] = std::move(headers);
    request["body"] = std::move(body);
    return request;
}

// ---- admission and rewriting --------------------------------------------------------------

// From the parsed `request` argument to the request ready to go out.
void BM_Admission(benchmark::State& state, std::string method, std::size_t body_bytes) {
    const Json request = page_request(method, body_bytes);
    for (auto _ : state) {
        auto read = read_api_request(request);
        auto admitted = admit_api_request(*read, kConnection);
        if (!admitted) state.SkipWithError(admitted.error().c_str());
        benchmark::DoNotOptimize(admitted);
    }
}
BENCHMARK_CAPTURE(BM_Admission, get, std::string("GET"), 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Admission, post_64KiB, std::string("POST"), 64 * 1024)
    ->Unit(benchmark::kMicrosecond);

// The same, starting from the text of the bridge message, which the bridge parses once per call.
void BM_AdmissionFromText(benchmark::State& state, std::string method, std::size_t body_bytes) {
    Json message;
    message["id"] = 5;
    message["cmd"] = "api_fetch";
    message["args"] = {{"request", page_request(method, body_bytes)}, {"onEvent", "__CHANNEL__:3"}};
    const std::string text = to_compact(message);
    for (auto _ : state) {
        auto parsed = parse_json_strict(text);
        auto read = read_api_request((*parsed)["args"]["request"]);
        auto admitted = admit_api_request(*read, kConnection);
        if (!admitted) state.SkipWithError(admitted.error().c_str());
        benchmark::DoNotOptimize(admitted);
    }
    state.counters["message_bytes"] = static_cast<double>(text.size());
}
BENCHMARK_CAPTURE(BM_AdmissionFromText, get, std::string("GET"), 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AdmissionFromText, post_64KiB, std::string("POST"), 64 * 1024)
    ->Unit(benchmark::kMicrosecond);

// ---- the head ----------------------------------------------------------------------------

// A head of 50,000 distinct short names, about 300 KB, which libcurl takes.
constexpr int kManyNames = 50000;

std::string many_names_head() {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < kManyNames; ++i) head += testing::short_header_name(i) + ":\r\n";
    return head + "content-length: 2\r\n\r\n{}";
}

// The page's header pairs of that head: this runs on the one HTTP thread, so every other call
// waits while it does.
void BM_HeadPairsManyNames(benchmark::State& state) {
    HeaderPairs received;
    for (int i = 0; i < kManyNames; ++i) received.emplace_back(testing::short_header_name(i), "");
    for (auto _ : state) benchmark::DoNotOptimize(head_header_pairs(received));
}
BENCHMARK(BM_HeadPairsManyNames)->Unit(benchmark::kMillisecond);

// The same head through the proxy, from api_fetch to the end event.
void BM_ManyNamesThroughProxy(benchmark::State& state) {
    const std::string head = many_names_head();
    LoopbackServer server([&](const Conn& c, const Received&) { c.write(head); });
    auto app = testing::make_app(server.url());
    Channel channel;
    channel.id = 1;
    channel.send_text = [](std::string) { return true; };
    uint64_t id = 0;
    for (auto _ : state) {
        Answer answer;
        api_fetch(*app, ApiRequest{++id, "GET", server.url() + "/v1/x", {}, {}}, channel,
                  answer.callback());
        if (!answer.wait(std::chrono::seconds(120)) || answer.rejection()) {
            state.SkipWithError("the answer did not end");
            break;
        }
    }
}
BENCHMARK(BM_ManyNamesThroughProxy)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- streaming ----------------------------------------------------------------------------

// Where a chunk's time goes: one 16 KiB piece (libcurl's usual delivery) to Base64 alone, and to
// the whole event text the channel sends.
void BM_ChunkBase64(benchmark::State& state) {
    const std::string piece(16 * 1024, '\x5a');
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(piece));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_ChunkBase64)->Unit(benchmark::kMicrosecond);

void BM_ChunkEventText(benchmark::State& state) {
    const std::string piece(16 * 1024, '\x5a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(to_compact(api_event_json(ApiChunk{base64_encode(piece)})));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece.size()));
}
BENCHMARK(BM_ChunkEventText)->Unit(benchmark::kMicrosecond);

std::size_t body_size() {
    const char* mib = std::getenv("QV_BENCH_BODY_MIB");
    const long n = mib ? std::atol(mib) : 64;
    return static_cast<std::size_t>(n > 0 ? n : 64) << 20;
}

// One loopback server for every streaming benchmark: each request gets the same random body
// with a content length, on a connection of its own.
struct BodyServer {
    std::string head;
    std::string body;
    LoopbackServer server;

    BodyServer()
        : body(testing::random_bytes(body_size(), 11)),
          server([this](const Conn& c, const Received&) {
              c.write(head);
              c.write(body);
          }) {
        head = "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    }

    std::string url() const { return server.url() + "/v1/blob"; }
};

BodyServer& body_server() {
    static BodyServer s;
    return s;
}

void report(benchmark::State& state, std::size_t body, double chunks) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body));
    // Decimal megabytes per second, as the figures are quoted.
    state.counters["MB"] = benchmark::Counter(static_cast<double>(body) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
    if (chunks > 0) {
        state.counters["chunks"] = benchmark::Counter(chunks, benchmark::Counter::kAvgIterations);
    }
}

// The proxy as the page uses it: api_fetch admits the request, the reactor streams the answer,
// and every piece goes out as a Base64 chunk event, serialised, on a channel that only counts.
void BM_StreamProxyToChannel(benchmark::State& state) {
    BodyServer& s = body_server();
    auto app = testing::make_app(s.server.url());
    std::atomic<std::size_t> text_bytes{0}, messages{0};
    Channel channel;
    channel.id = 1;
    channel.send_text = [&](std::string text) {
        text_bytes += text.size();
        ++messages;
        return true;
    };
    const Json request = page_request("GET", 0);
    uint64_t id = 0;
    for (auto _ : state) {
        auto read = read_api_request(request);
        read->id = ++id;
        read->url = s.url();
        Answer answer;
        api_fetch(*app, std::move(*read), channel, answer.callback());
        if (!answer.wait(std::chrono::seconds(120)) || answer.rejection()) {
            state.SkipWithError("the stream did not end");
            break;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    report(state, s.body.size(), (static_cast<double>(messages) - 2 * iterations));
    state.counters["channel_bytes/body_bytes"] =
        static_cast<double>(text_bytes) / (iterations * static_cast<double>(s.body.size()));
}
BENCHMARK(BM_StreamProxyToChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The reactor alone, the body dropped as it arrives: what the proxy adds on top of it is the
// Base64 and JSON of each chunk.
void BM_StreamReactorDiscard(benchmark::State& state) {
    BodyServer& s = body_server();
    auto client = *HttpClient::create();
    std::size_t pieces = 0;
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, failed = false;
        std::size_t got = 0;
        HttpRequest request;
        request.url = s.url();
        HttpCallbacks cb;
        cb.on_head = [](const HttpHead&) {};
        cb.on_body = [&](std::string_view piece) {
            got += piece.size();
            ++pieces;
            return true;
        };
        auto finish = [&](bool bad) {
            std::lock_guard lk(m);
            done = true;
            failed = bad;
            cv.notify_all();
        };
        cb.on_end = [&] { finish(false); };
        cb.on_error = [&](const HttpError&) { finish(true); };
        auto transfer = client->submit(std::move(request), std::move(cb));
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return done; });
        if (failed || got != s.body.size()) {
            state.SkipWithError("the transfer failed");
            break;
        }
    }
    report(state, s.body.size(), static_cast<double>(pieces));
}
BENCHMARK(BM_StreamReactorDiscard)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Plain libcurl, easy interface, on this thread, the body dropped: the floor for this machine.
void BM_StreamPlainCurl(benchmark::State& state) {
    BodyServer& s = body_server();
    CURL* curl = curl_easy_init();
    const std::string url = s.url();
    struct Sink {
        std::size_t bytes = 0, pieces = 0;
    } sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) -> size_t {
            auto* sink = static_cast<Sink*>(user);
            sink->bytes += size * n;
            ++sink->pieces;
            return size * n;
        });
    for (auto _ : state) {
        sink.bytes = 0;
        const CURLcode rc = curl_easy_perform(curl);
        if (rc != CURLE_OK || sink.bytes != s.body.size()) {
            state.SkipWithError(curl_easy_strerror(rc));
            break;
        }
    }
    curl_easy_cleanup(curl);
    report(state, s.body.size(), static_cast<double>(sink.pieces));
}
BENCHMARK(BM_StreamPlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
