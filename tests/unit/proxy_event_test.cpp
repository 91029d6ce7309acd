/*
 * Checks the exact text send_api_event puts on a channel for each event kind, in the order sent.
 * The text is compact JSON with members in a fixed order, head headers as name-value pairs, and
 * quotes and newlines in a message escaped.
 */
#include <gtest/gtest.h>

#include "api/proxy.h"

namespace qv {
namespace {

TEST(ProxyEvents, WireFormOfEveryKindAsSent) {
    std::vector<std::string> sent;
    // The channel records each text and reports the send as successful.
    Channel channel{1, [&](std::string text) {
                        sent.push_back(std::move(text));
                        return true;
                    }};
    send_api_event(channel, ApiHead{200, {{"content-type", "application/json"}, {"content-length", "2"}}});
    send_api_event(channel, ApiChunk{"e30="});
    send_api_event(channel, ApiEnd{});
    send_api_event(channel, ApiError{"refused: \"OtherHost\"\n"});
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"kind":"head","status":200,"headers":[["content-type","application/json"],["content-length","2"]]})",
                        R"({"kind":"chunk","data":"e30="})",
                        R"({"kind":"end"})",
                        R"({"kind":"error","message":"refused: \"OtherHost\"\n"})",
                    }));
}

}  // namespace
}  // namespace qv
