/*
 * Tests how a CommandCall reads typed arguments and answers its caller, and how the strict JSON
 * reader handles nesting limits, byte order marks and text fed in pieces through JsonPieces. Each
 * call is built by make_call, whose resolve and reject callbacks record into an Answers value, so
 * a test can check which answers reached the caller and with what text. The JsonPieces tests
 * compare a piecewise read against parse_json_strict on the whole text, across piece sizes and
 * length hints. They also check that a large announced length does not take memory before the
 * bytes arrive.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include "base/json.h"
#include "webview/command.h"

namespace qv {
namespace {

// Collects what the callbacks saw: resolved holds each resolve payload as given, rejected holds
// each rejection after decoding it from its JSON string form.
struct Answers {
    std::vector<std::string> resolved, rejected;
};

CommandCall make_call(const std::string& name, const std::string& args, Answers& a) {
    // The reject callback parses its argument as JSON and takes the string out, so rejected holds
    // plain texts; the channel factory returns a Channel with the requested id whose second member
    // returns true for any text.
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
    // Each case makes exactly one reader fail; the rejection names the key and the command, then
    // the reason. 1e3 is reported as floating point 1000.0, so a number written with an exponent
    // is refused as a u64 even when its value is whole.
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
        // Only the reader named by kind runs, with the key that this case's args use.
        bool ok = kind == "u64"      ? call.u64_arg("id").has_value()
                  : kind == "string" ? call.string_arg("url").has_value()
                                     : call.channel_arg("ch").has_value();
        EXPECT_FALSE(ok) << c.args;
        // A failed read must reject the call exactly once, so one entry is expected per case.
        ASSERT_EQ(a.rejected.size(), 1u) << c.args;
        EXPECT_EQ(a.rejected[0], c.rejection);
    }
}

TEST(CommandArgs, ReadsValuesAndAnswersOnce) {
    Answers a;
    // The id is the largest u64, 2^64-1, which would not survive a round trip through a double;
    // the extra key x is ignored.
    CommandCall call = make_call("c", R"({"id":18446744073709551615,"ch":"__CHANNEL__:42","x":1})", a);
    EXPECT_EQ(call.u64_arg("id").value(), 18446744073709551615ull);
    EXPECT_EQ(call.channel_arg("ch").value().id, 42u);
    // Only the first answer counts: the later reject and the resolve through a copy reach no
    // callback, so a copy shares the answered state.
    call.resolve(Json(nullptr));
    call.reject("late");
    CommandCall copy = call;
    copy.resolve(Json(1));
    EXPECT_EQ(a.resolved, std::vector<std::string>{"null"});
    EXPECT_TRUE(a.rejected.empty());
}

TEST(StrictJson, RefusesDeepNestingAndByteOrderMark) {
    // With the default limit, 127 nested arrays are accepted and 128 are refused; 10000 levels are
    // refused as well.
    EXPECT_TRUE(parse_json_strict(std::string(127, '[') + std::string(127, ']')));
    EXPECT_FALSE(parse_json_strict(std::string(128, '[') + std::string(128, ']')));
    EXPECT_FALSE(parse_json_strict(std::string(10000, '[') + std::string(10000, ']')));
    EXPECT_FALSE(parse_json_strict("\xEF\xBB\xBF{}"));
    // Brackets inside a string, escaped quote included, do not count toward depth.
    EXPECT_TRUE(parse_json_strict(R"({"a":"[[[[\"]]"})"));
}

// A text taken in pieces, with its long plain strings kept apart, reads exactly as the whole
// text: the same value, or the same error at the same line and column.
TEST(StrictJson, ATextInPiecesReadsAsTheWholeText) {
    // long_plain is 5 bytes over kApartBytes, at_limit sits exactly at that threshold, and nested
    // goes past the depth limit of 128 used below.
    const std::string long_plain(JsonPieces::kApartBytes + 5, 'Q');
    const std::string at_limit(JsonPieces::kApartBytes, '/');
    const std::string nested(130, '[');
    const std::string texts[] = {
        R"({"id":7,"cmd":"api_fetch","args":{"request":{"id":7,"body":")" + long_plain +
            R"("},"onEvent":"__CHANNEL__:3"}})",
        R"({")" + long_plain + R"(":1,"b":[")" + at_limit + R"(",")" + long_plain + R"("]})",
        R"(")" + long_plain + R"(")",
        // A member given twice: the later one counts.
        R"({"a":")" + long_plain + R"(","a":1,"b":2})",
        R"({"a":1,"a":")" + long_plain + R"("})",
        // Not plain: an escape or a non-ASCII character; the string goes through as written.
        R"({"a":")" + long_plain + R"(\n\u00e9x"})",
        R"({"a":")" + long_plain + "\xC3\xA9" + long_plain + R"("})",
        // Faults after a string kept apart, on its line and on the next one.
        R"({"a":")" + long_plain + R"(" "b"})",
        R"({"a":")" + long_plain + R"(" , )" + long_plain + "}",
        R"({"a":")" + long_plain + "\",\n  x}",
        R"([1")" + long_plain + R"("])",
        R"(")" + long_plain + R"("x)",
        R"([")" + long_plain + R"(",)" + nested,
        R"({"a":")" + long_plain + "\tb\"}",  // a raw control character
        R"({"a":")" + long_plain,             // never closed
        R"({"a":")" + long_plain + "\\",
        "\xEF\xBB\xBF[\"" + long_plain + "\"]",
        R"({"short":"plain","e":"a\"b","n":[1,2.5,-3,true,null,{}]})",
    };
    // Pieces as small as one byte split the texts inside strings, escapes and multi-byte
    // characters.
    const size_t sizes[] = {1, 7, 4096, 1 << 20};
    for (size_t t = 0; t < std::size(texts); ++t) {
        const std::string& text = texts[t];
        // The reference result: the same text read in one go, with depth limit 128.
        const auto whole = parse_json_strict(text, 128);
        // The whole length given beforehand is only a hint: none, right, too short, far too long.
        const size_t hints[] = {0, text.size(), text.size() / 2, SIZE_MAX / 2};
        for (size_t size : sizes) {
            for (size_t hint : hints) {
                JsonPieces pieces;
                pieces.expect(hint);
                for (size_t at = 0; at < text.size(); at += size) {
                    pieces.append(text.substr(at, size));
                }
                // pieces is moved into the reader, so each combination builds a fresh JsonPieces.
                const auto read = parse_json_strict(std::move(pieces), 128);
                const std::string where = "text " + std::to_string(t) + ", pieces of " +
                                          std::to_string(size) + ", hint " + std::to_string(hint);
                ASSERT_EQ(read.has_value(), whole.has_value()) << where;
                if (whole) {
                    EXPECT_TRUE(*read == *whole) << where;
                } else {
                    // Errors are compared as values, so the piecewise read must report the same
                    // line and column as the whole text.
                    EXPECT_EQ(read.error(), whole.error()) << where;
                }
            }
        }
    }
    // The long strings were not part of the text the library read.
    JsonPieces call;
    // rest() gives the text with each kept-apart string emptied, here the body value.
    call.append(texts[0]);
    EXPECT_EQ(
        call.rest(),
        R"({"id":7,"cmd":"api_fetch","args":{"request":{"id":7,"body":""},"onEvent":"__CHANNEL__:3"}})");
}

// A length announced ahead (the page's word) takes room only as the bytes come.
TEST(StrictJson, AnAnnouncedLengthTakesRoomOnlyAsTheBytesCome) {
    auto allocated = [] {
        // Counts heap bytes in use plus bytes in mmapped blocks, so any large up-front reservation
        // would show here.
        const struct mallinfo2 m = ::mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = allocated();
    JsonPieces pieces;
    // A hint of 1 GiB, far more than the bytes that follow.
    pieces.expect(size_t(1) << 30);
    const std::string came(JsonPieces::kApartBytes, 'Q');
    pieces.append("[\"" + came);
    // Growth is bounded by twice kRoomPerByte per byte received, not by the announced length.
    EXPECT_LE(allocated(), before + 2 * JsonPieces::kRoomPerByte * came.size());
}

}  // namespace
}  // namespace qv
