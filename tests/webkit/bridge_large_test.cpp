// Large messages through the bridge of a real window: a large call is read off the main thread
// yet reaches the handler in the page's order and whole, and what goes down to the page is
// released once the page has run it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "webview/webview.h"
#include "window_support.h"

namespace qv {
namespace {

constexpr int kMessages = 768;  // 48 MiB in all
constexpr size_t kMessageBytes = 64 << 10;

// The heap in use once freed memory went back to the system.
double trimmed_heap() {
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

TEST(WebViewLayer, LargeMessagesKeepTheirOrderAndLeaveNothingBehind) {
    std::vector<std::string> order;
    std::vector<size_t> big_sizes;
    std::vector<std::string> big_tails;
    Json plain_more;
    testing::PageResults page;
    Json& results = page.results;

    AppContext ctx = testing::fixture_context("large.html");

    auto handler = [&](CommandCall&& call) -> bool {
        if (page.take(call)) return true;
        const std::string& name = call.name();
        if (name == "test_heap") {
            call.resolve(trimmed_heap());
        } else if (name == "test_big" || name == "test_small") {
            order.push_back(name);
            if (name == "test_big") {
                auto text = call.string_arg("text");
                if (!text) return true;
                big_sizes.push_back(text->size());
                big_tails.push_back(text->substr(text->size() - 11));
                if (call.args().contains("more")) plain_more = call.args()["more"];
            }
            call.resolve(name);
        } else if (name == "test_flood") {
            auto channel = call.channel_arg("onEvent");
            if (!channel) return true;
            auto owned = std::make_shared<CommandCall>(std::move(call));
            // Sent from a worker as the proxy does, waiting whenever the page trails far behind.
            spawn([channel = *channel, owned](std::stop_token) {
                const std::string data(kMessageBytes, 'a');
                for (int i = 0; i < kMessages; ++i) {
                    while (channel.backlog() > (8u << 20)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    channel.send(Json{{"data", data}, {"of", kMessages}});
                }
                owned->resolve(Json());
            });
        } else {
            return false;
        }
        return true;
    };
    ASSERT_NO_FATAL_FAILURE(testing::run_fixture_page(std::move(ctx), handler, 120, page));

    EXPECT_EQ(order, (std::vector<std::string>{"test_big", "test_big", "test_small"}));
    // "é€" is five bytes in UTF-8.
    EXPECT_EQ(big_sizes, (std::vector<size_t>{3u * 1024 * 1024 + 123 + 10, 3u * 1024 * 1024 + 4}));
    EXPECT_EQ(big_tails, (std::vector<std::string>{"x\xC3\xA9\xE2\x82\xAC\n\"end", "UJDQUJDRQ=="}));
    EXPECT_EQ(plain_more, Json::parse(R"([1,"two"])"));
    EXPECT_EQ(results["big"], "test_big");
    EXPECT_EQ(results["bigPlain"], "test_big");
    EXPECT_EQ(results["small"], "test_small");
    EXPECT_EQ(results["floodBytes"].get<double>(), double(kMessages) * kMessageBytes);
    // Everything sent was released: what stays is far below what went through.
    EXPECT_LT(results["heapGrowth"].get<double>(), 16.0 * (1 << 20)) << results["heapGrowth"];
}

// Texts whose last member is a long string travel apart from the batch's JSON text when they can;
// every one must arrive as sent, whichever way it took.
TEST(WebViewLayer, LongStringsArriveWholeWhicheverWayTheyTravel) {
    const std::string b64(30000, 'Q');
    const std::string long_text = std::string(5000, 'y') + R"(\u00e9 \u20ac)";
    const std::vector<std::string> texts = {
        R"({"kind":"chunk","data":")" + b64 + R"("})",       // a body chunk: travels apart
        R"({"only":")" + b64 + R"("})",                       // the only member
        R"({"a":1,"text":")" + long_text + R"("})",           // escapes: stays in the text
        R"({"a":"x","v":")" + b64 + R"(\"","z":1})",          // quote inside, not the last member
        R"({"k\"ey":")" + b64 + R"("})",                      // a key with an escape
        "{\"utf8\":\"" + std::string(3000, 'z') + "\xC3\xA9\xE2\x82\xAC\"}",  // no escapes
        R"({"data":"short"})",                                // short: stays in the text
        R"(")" + b64 + R"(")",                                // not an object
        R"({"nested":{"data":")" + b64 + R"("}})",           // not the last member of the top
    };
    // Answers are written compactly from a value: their keys come out sorted.
    const std::vector<Json> answers = {Json{{"a", 1}, {"z", b64}}, Json(b64),
                                       Json{{"z", long_text + "\\"}}};
    testing::PageResults page;
    Json& results = page.results;

    AppContext ctx = testing::fixture_context("detach.html");

    auto handler = [&](CommandCall&& call) -> bool {
        if (page.take(call)) return true;
        const std::string& name = call.name();
        if (name == "test_texts") {
            auto channel = call.channel_arg("onEvent");
            if (!channel) return true;
            for (const auto& t : texts) channel->send_text(t);
            call.resolve(Json{{"answers", answers.size()}});
        } else if (name == "test_answer") {
            call.resolve(answers.at(call.args().at("index").get<size_t>()));
        } else {
            return false;
        }
        return true;
    };
    ASSERT_NO_FATAL_FAILURE(testing::run_fixture_page(std::move(ctx), handler, 120, page));

    ASSERT_EQ(results["received"].size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(results["received"][i], Json::parse(texts[i])) << "message " << i;
    }
    EXPECT_EQ(results["answered"], Json(answers));
}

// A large call goes up in pieces; a piece that ended between the two halves of a character
// outside the Basic Multilingual Plane would be refused, and the call lost.
TEST(WebViewLayer, LargeCallsArriveWholeWhereverTheirPiecesEnd) {
    testing::PageResults page;
    std::vector<std::string> mismatches;

    AppContext ctx = testing::fixture_context("surrogates.html");

    auto handler = [&](CommandCall&& call) -> bool {
        if (page.take(call)) return true;
        if (call.name() != "test_pairs") return false;
        const auto text = call.string_arg("text");
        if (!text) return true;
        const Json& args = call.args();
        std::string expected(args.at("lead").get<size_t>(), 'x');
        for (size_t i = 0; i < args.at("pairs").get<size_t>(); ++i) expected += "\xF0\x9F\x98\x80";
        if (*text != expected) mismatches.push_back(args.at("lead").dump());
        call.resolve(text->size());
        return true;
    };
    ASSERT_NO_FATAL_FAILURE(testing::run_fixture_page(std::move(ctx), handler, 60, page));

    EXPECT_EQ(page.results["answers"], Json::parse("[6291456, 6291457]"));
    EXPECT_TRUE(mismatches.empty()) << "texts changed on the way, lead: " << Json(mismatches);
}

}  // namespace
}  // namespace qv
