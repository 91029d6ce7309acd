// The proxy and preview commands as the page calls them: argument errors and early answers.
#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"

namespace qv {
namespace {

struct Outcome {
    bool resolved;
    std::string text;  // the JSON answer, or the rejection message
};

// Dispatches one command and waits up to ten seconds for its outcome. The resolve and reject
// callbacks share a once_flag, so only the first of them sets the promise and a second call cannot
// set it again. When channel_texts is given, every text sent on any channel the command opens is
// appended to it, and each send reports success.
Outcome call(App& app, const std::string& name, const std::string& args_json,
             std::vector<std::string>* channel_texts = nullptr) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto once = std::make_shared<std::once_flag>();
    CommandCall c(
        name, Json::parse(args_json),
        [promise, once](std::string json) {
            std::call_once(*once, [&] { promise->set_value({true, json}); });
        },
        [promise, once](std::string msg) {
            // Rejections travel as one JSON string.
            std::call_once(*once, [&] {
                promise->set_value({false, Json::parse(msg).get<std::string>()});
            });
        },
        [channel_texts](uint32_t id) {
            return Channel{id, [channel_texts](std::string t) {
                               if (channel_texts) channel_texts->push_back(std::move(t));
                               return true;
                           }};
        });
    auto future = promise->get_future();
    // Dispatch must accept the command name; the outcome itself arrives later through the
    // callbacks.
    EXPECT_TRUE(host_commands_dispatch(app, std::move(c)));
    // If this wait times out, the get() below still blocks until the promise is set.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return future.get();
}

TEST(ProxyCommands, ArgumentErrorsAndEarlyAnswers) {
    App app;
    app.http = *HttpClient::create();
    const std::string ok_request =
        R"({"id":1,"method":"GET","url":"http://127.0.0.1:1/v1/x","headers":[]})";
    struct Case {
        const char* name;
        std::string args;
        std::string rejection;
    };
    // Argument checks come before the connection check: only calls whose arguments all parse reach
    // "quarnvale is not running yet", because app.connection is still unset here.
    const Case cases[] = {
        {"api_fetch", "{}",
         "invalid args `request` for command `api_fetch`: command api_fetch missing required key "
         "request"},
        {"api_fetch",
         R"({"request":{"id":1,"method":"GET","headers":[]},"onEvent":"__CHANNEL__:1"})",
         "invalid args `request` for command `api_fetch`: missing field `url`"},
        {"api_fetch", R"({"request":{"id":-2,"method":"GET","url":"u","headers":[]}})",
         "invalid args `request` for command `api_fetch`: invalid value: integer `-2`, expected "
         "u64"},
        {"api_fetch", R"({"request":)" + ok_request + "}",
         "invalid args `onEvent` for command `api_fetch`: command api_fetch missing required key "
         "onEvent"},
        {"api_fetch", R"({"request":)" + ok_request + R"(,"onEvent":"__CHANNEL__:3"})",
         "quarnvale is not running yet"},
        {"api_abort", R"({"id":1.0})",
         "invalid args `id` for command `api_abort`: invalid type: floating point `1.0`, expected "
         "u64"},
        {"open_preview", R"({"url":"http://127.0.0.1:1/"})",
         "invalid args `title` for command `open_preview`: command open_preview missing required "
         "key title"},
        {"open_preview", R"({"title":"t","url":"http://127.0.0.1:1/"})",
         "quarnvale is not running yet"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sent;
        const Outcome out = call(app, c.name, c.args, &sent);
        EXPECT_FALSE(out.resolved) << c.args;
        EXPECT_EQ(out.text, c.rejection);
        // A rejected call sends nothing on its channel.
        EXPECT_TRUE(sent.empty()) << c.args;
    }

    // Aborting an id that was never fetched still resolves, with the JSON null.
    EXPECT_EQ(call(app, "api_abort", R"({"id":12345})").text, "null");

    // With a connection set, the next request gets past the running check and reaches the method
    // check.
    app.connection = Connection{"http://127.0.0.1:1", "k"};
    std::vector<std::string> sent;
    const Outcome refused = call(
        app, "api_fetch",
        R"({"request":[4,"TRACE","http://127.0.0.1:1/v1/x",[],null],"onEvent":"__CHANNEL__:3"})",
        &sent);
    // A refused method resolves the call with null and reports the refusal as a single error event
    // on the channel, not as a rejection; this request uses the array form.
    EXPECT_TRUE(refused.resolved);
    EXPECT_EQ(refused.text, "null");
    EXPECT_EQ(sent, std::vector<std::string>{R"({"kind":"error","message":"refused: BadMethod"})"});
}

}  // namespace
}  // namespace qv
