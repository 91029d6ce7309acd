#include <gtest/gtest.h>

#include "base/json.h"
#include "webview/command.h"

namespace qv {
namespace {

struct Answers {
    std::vector<std::string> resolved, rejected;
};

CommandCall make_call(const std::string& name, const std::string& args, Answers& a) {
    return CommandCall(
        name, Json::parse(args), [&a](std::string v) { a.resolved.push_back(v); },
        [&a](std::string v) { a.rejected.push_back(Json::parse(v).get<std::string>()); },
        [](uint32_t id) { return Channel{id, [](std::string) { return true; }}; });
}

TEST(CommandArgs, RejectionTexts) {
    struct Case {
        const char* args;
        const char* kind;  // which reader
        const char* rejection;
    };
    const Case cases[] = {
        {"{}", "u64", "invalid args `id` for command `c`: command c missing required key id"},
        {R"({"id":-1})", "u64", "invalid args `id` for command `c`: invalid value: integer `-1`, expected u64"},
        {R"({"id":1.5})", "u64", "invalid args `id` for command `c`: invalid type: floating point `1.5`, expected u64"},
        {R"({"id":1e3})", "u64", "invalid args `id` for command `c`: invalid type: floating point `1000.0`, expected u64"},
        {R"({"id":"1"})", "u64", "invalid args `id` for command `c`: invalid type: string \"1\", expected u64"},
        {R"({"url":5})", "string", "invalid args `url` for command `c`: invalid type: integer `5`, expected a string"},
        {R"({"ch":7})", "channel", "invalid args `ch` for command `c`: invalid type: integer `7`, expected a string"},
        {R"({"ch":"abc"})", "channel", "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
        {R"({"ch":"__CHANNEL__:1x"})", "channel", "invalid channel value `__CHANNEL__:1x`, expected a string in the `__CHANNEL__:ID` format"},
    };
    for (const Case& c : cases) {
        Answers a;
        CommandCall call = make_call("c", c.args, a);
        std::string kind = c.kind;
        bool ok = kind == "u64"      ? call.u64_arg("id").has_value()
                  : kind == "string" ? call.string_arg("url").has_value()
                                     : call.channel_arg("ch").has_value();
        EXPECT_FALSE(ok) << c.args;
        ASSERT_EQ(a.rejected.size(), 1u) << c.args;
        EXPECT_EQ(a.rejected[0], c.rejection);
    }
}

TEST(CommandArgs, ReadsValuesAndAnswersOnce) {
    Answers a;
    CommandCall call = make_call("c", R"({"id":18446744073709551615,"ch":"__CHANNEL__:42","x":1})", a);
    EXPECT_EQ(call.u64_arg("id").value(), 18446744073709551615ull);
    EXPECT_EQ(call.channel_arg("ch").value().id, 42u);
    call.resolve(Json(nullptr));
    call.reject("late");
    CommandCall copy = call;
    copy.resolve(Json(1));
    EXPECT_EQ(a.resolved, std::vector<std::string>{"null"});
    EXPECT_TRUE(a.rejected.empty());
}

TEST(StrictJson, RefusesDeepNestingAndByteOrderMark) {
    EXPECT_TRUE(parse_json_strict(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse_json_strict(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse_json_strict(std::string(10000, '[') + std::string(10000, ']')));
    EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}"));
    EXPECT_TRUE(parse_json_strict(R"({"a":"[[[[\"]]"})"));
}

}  // namespace
}  // namespace qv
