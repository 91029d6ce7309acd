/*
 * Checks the pins document. pins() parses the compiled-in text once and hands back the same object
 * on later calls. parse_pins turns a JSON text into Pins, or into one error message that names
 * what went wrong and where, by line and column. doc() builds a full document from a quarnvale
 * record, a guest record and extra top-level members, and fills lima and wsl with pinned entries,
 * so each case changes only the part under test.
 */
#include <gtest/gtest.h>

#include "host/pins.h"

namespace qv {
namespace {

// A pinned download entry with both of its members, reused for every lima and wsl slot.
const char* kPinned = R"({"url":"https://x/a","sha256":"ab"})";

// guest defaults to an empty object, which parses with both architectures absent; extra is pasted
// just before the closing brace, so it must begin with a comma.
std::string doc(const std::string& quarnvale, const std::string& guest = "{}",
                const std::string& extra = "") {
    return R"({"quarnvale":)" + quarnvale + R"(,"lima":{"version":"2.3.0","darwin-aarch64":)" +
           kPinned + R"(,"darwin-x86_64":)" + kPinned + R"(},"guest":)" + guest +
           R"(,"wsl":{"x86_64":)" + kPinned + "}" + extra + "}";
}

// A complete quarnvale record with all three of its members.
const std::string kServer = R"({"version":"0.2.0","installer":"https://x/i.sh","installerSha256":"00"})";

TEST(Pins, CompiledInDocumentParsesOnceWithTheServerVersion) {
    const Pins& first = pins();
    EXPECT_EQ(first.quarnvale.version, "0.2.0");
    // The same address on a second call: the document is parsed once and then kept.
    EXPECT_EQ(&first, &pins());
    EXPECT_TRUE(first.wsl.x86_64.has_value());
    EXPECT_FALSE(first.wsl.aarch64.has_value());
    EXPECT_EQ(first.lima.version, "2.3.0");
}

TEST(Pins, UnknownMembersAndNullEntriesAreAccepted) {
    auto a = parse_pins(doc(R"({"version":"1","installer":"i","installerSha256":"s","sdk":"x"})",
                            R"({"aarch64":null,"x86_64":{"url":"u","sha256":"d","more":1}})",
                            R"(,"other":[1,2])"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->guest.aarch64);
    ASSERT_TRUE(a->guest.x86_64);
    EXPECT_EQ(a->guest.x86_64->url, "u");
    // An empty guest object is accepted, and both architectures come back empty rather than the
    // parse failing.
    auto empty = parse_pins(doc(kServer, "{}"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->guest.aarch64);
    EXPECT_FALSE(empty->guest.x86_64);
}

TEST(Pins, DefectsFailTheWholeParse) {
    struct Case {
        std::string text;
        const char* needle;
    };
    const Case cases[] = {
        {doc(R"({"version":"1","installer":"i"})"), "installerSha256"},
        {doc(kServer, R"({"x86_64":{"url":"u"}})"), "sha256"},
        {doc(kServer, R"({"x86_64":{"sha256":"d"}})"), "url"},
        {doc(R"({"version":"1","version":"2","installer":"i","installerSha256":"s"})"),
         "duplicate"},
        {doc(R"("text")"), "struct Quarnvale"},
        {doc(kServer, "[]"), "struct ByArch"},
        {doc(kServer, R"({"x86_64":5})"), "struct Pinned"},
        {doc(kServer) + " x", "syntax error"},
        {R"({"quarnvale":)" + kServer + "}", "lima"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_pins(c.text);
        ASSERT_FALSE(parsed) << c.text;
        // Only a substring of the message is checked here; the next test pins the exact wording
        // and position.
        EXPECT_NE(parsed.error().find(c.needle), std::string::npos) << parsed.error();
    }
}

TEST(Pins, ErrorsSayWhatAndWhereInTheFilesOrder) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {"a missing member is reported at its record's end, before a later bad record",
         "{\n"
         "  \"quarnvale\": {\n"
         "    \"version\": \"1\",\n"
         "    \"installer\": \"i\"\n"
         "  },\n"
         "  \"guest\": []\n"
         "}\n",
         "missing field `installerSha256` at line 5 column 3"},
        {"the first bad member in the file wins, not the first in name order",
         "{\"wsl\": 7, \"guest\": 8}", "invalid type: expected struct ByArch at line 1 column 9"},
        {"a duplicate is reported where it stands",
         "{\"quarnvale\":{\"version\":\"1\",\n\"version\":\"2\"}}",
         "duplicate field `version` at line 2 column 9"},
        {"a string member holding a number", "{\"quarnvale\":{\n  \"version\": 12}}",
         "invalid type for `version`: expected a string at line 2 column 15"},
        {"a record missing at the end of the document",
         std::string(R"({"quarnvale":)") + kServer + "\n}",
         "missing field `lima` at line 2 column 1"},
        {"a syntax error", "{\n  \"quarnvale\": {,\n",
         "syntax error while parsing object key - unexpected ','; expected string literal at line "
         "2 "
         "column 17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = parse_pins(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// `levels` objects, each the only member of the one around it.
std::string nested(size_t levels) {
    std::string text;
    // Each level takes the five characters of its opening plus one closing brace, six in all; the
    // extra byte is the 1 in the middle.
    text.reserve(levels * 6 + 1);
    for (size_t i = 0; i < levels; ++i) text += R"({"x":)";
    text += '1';
    text.append(levels, '}');
    return text;
}

TEST(Pins, NestingPastTheJsonReadersLimitIsRefusedWhereItStarts) {
    // Deep enough to overflow the stack if it were built or torn down as a tree.
    auto very_deep = parse_pins(nested(400'000));
    ASSERT_FALSE(very_deep);
    // Each level is five characters wide, so the 127 levels that are read span columns 1 to 635.
    // The refused 128th brace therefore stands at column 636, far before the end of the text.
    EXPECT_EQ(very_deep.error(), "recursion limit exceeded at line 1 column 636");

    // The top-level object is the first level; 127 are read, whatever member holds them.
    const std::string before = R"({"quarnvale":)" + kServer + ",\n" + R"("other":)";
    const std::string after = R"(,"lima":{"version":"2.3.0","darwin-aarch64":)" +
                              std::string(kPinned) + R"(,"darwin-x86_64":)" + kPinned +
                              R"(},"guest":{},"wsl":{}})";
    auto deepest = parse_pins(before + nested(126) + after);
    EXPECT_TRUE(deepest) << deepest.error();

    // The 128th level is refused at its brace: the 127th of those below "other".
    const size_t column = before.size() - before.rfind('\n') + 126 * 5;
    auto deeper = parse_pins(before + nested(127) + after);
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(),
              "recursion limit exceeded at line 2 column " + std::to_string(column));
}

}  // namespace
}  // namespace qv
