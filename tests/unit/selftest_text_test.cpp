// The self-test's text handling: the terminal URL, the quoted printed text, marker lines, the
// claude listing, path segments, character cuts, the report and its console lines.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "selftest/internal.h"

namespace qv::selftest {
namespace {

// The machine's name for its processor, as `uname -m` prints it (the names the report uses).
std::string machine_arch() {
    utsname names{};
    return ::uname(&names) == 0 ? names.machine : "";
}

TEST(SelfTestText, TerminalUrl) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"url":"http://127.0.0.1:4000/"})", "ws://127.0.0.1:4000/_quarnvale/terminal"},
        {R"({"url":"https://h.example///"})", "wss://h.example/_quarnvale/terminal"},
        {R"({"url":"ws://httphost/http/"})", "ws://wshost/http/_quarnvale/terminal"},
        {R"({"url":"ftp://h"})", "ftp://h/_quarnvale/terminal"},
        {R"({"token":"t"})", std::nullopt},
        {R"({"url":42})", std::nullopt},
        {"null", std::nullopt},
        {R"("http://x")", std::nullopt},
    };
    for (const auto& [reply, url] : cases) {
        EXPECT_EQ(terminal_url(Json::parse(reply)), url) << reply;
    }
}

TEST(SelfTestText, QuotedPrintedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"echo quarnvale-$((6*7))\r\n", R"("echo quarnvale-$((6*7))\r\n")"},
        {"a\"b\\c\td", R"("a\"b\\c\td")"},
        {std::string("x\0y", 3), R"("x\0y")"},
        {"\x1b[?2004h", R"("\u{1b}[?2004h")"},
        {"\x7f", R"("\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xef\xbf\xbd", "\"caf\xc3\xa9 \xe2\x9c\x93 \xef\xbf\xbd\""},
        {"e\xcc\x81", R"("e\u{301}")"},  // a combining mark
        {"\xe2\x80\x8b", R"("\u{200b}")"},
        // Combining marks of any script, and code points that are not printable, go by
        // Unicode's tables rather than by a list of blocks.
        {"\xe0\xa4\x95\xe0\xa4\xbc\xe0\xa5\x8d", "\"\xe0\xa4\x95\\u{93c}\\u{94d}\""},  // ka, nukta, virama
        {"\xe0\xa4\x83", R"("\u{903}")"},                // a spacing mark
        {"\xcd\xb8", R"("\u{378}")"},                    // unassigned
        {"\xef\xbf\xbe", R"("\u{fffe}")"},                // a noncharacter
        {"\xee\x80\x80 \xf3\xb0\x80\x80", R"("\u{e000} \u{f0000}")"},  // private use
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},
        {"\xc2\xa0\xe3\x80\x80", R"("\u{a0}\u{3000}")"},  // spaces other than the plain one
        {"\xef\xbb\xbf\xf3\xa0\x80\x81", R"("\u{feff}\u{e0001}")"},
        // Printable characters beyond ASCII stand as they are.
        {"\xce\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbc",
         "\"\xce\xa9 \xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xef\xbf\xbc\""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(quoted_text(text), shown) << shown;
}

TEST(SelfTestText, MarkerLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"$ echo quarnvale-$((6*7))\r\nquarnvale-42\r\n$ ", "quarnvale-42"},
        {"quarnvale-42\nsay quarnvale-42 again\r\n", "quarnvale-42 | say quarnvale-42 again"},
        {"quarnvale-421", "quarnvale-421"},
        {"\x1b[?2004l\rquarnvale-42\r\r\n", "\x1b[?2004l\rquarnvale-42\r"},
        {"nothing here\n", ""},
    };
    for (const auto& [printed, lines] : cases) EXPECT_EQ(marker_lines(printed), lines) << printed;
}

TEST(SelfTestText, ClaudeListingLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Checking...\nquarnvale: q mcp - Connected\n", "quarnvale: q mcp - Connected"},
        {"quarnvale: q mcp - Connected\r\nother: x\r\n", "quarnvale: q mcp - Connected"},
        {"  quarnvale: indented - Connected\n", ""},
        {"Quarnvale: capital - Connected\n", ""},
        {"quarnvale: first - Failed\nquarnvale: second - Connected\n", "quarnvale: first - Failed"},
        {"quarnvale: last line", "quarnvale: last line"},
        {"", ""},
    };
    for (const auto& [out, line] : cases) EXPECT_EQ(find_server_line(out), line) << out;
}

TEST(SelfTestText, PathSegmentsAndCuts) {
    EXPECT_EQ(path_segment("sb-1_a.b~"), "sb-1_a.b~");
    EXPECT_EQ(path_segment("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
    EXPECT_EQ(path_segment(".."), "%2E%2E");
    EXPECT_EQ(path_segment("\xc3\xa9"), "%C3%A9");
    EXPECT_EQ(path_segment(""), "");

    EXPECT_EQ(without_trailing_slashes("http://h:1///"), "http://h:1");
    EXPECT_EQ(without_trailing_slashes("///"), "");

    EXPECT_EQ(first_chars("abc", 5), "abc");
    EXPECT_EQ(first_chars("abc", 2), "ab");
    // The cut never splits a character: the third character is two bytes.
    EXPECT_EQ(first_chars("ab\xc3\xa9z", 3), "ab\xc3\xa9");
    EXPECT_EQ(first_chars(std::string(5000, 'x'), 3000).size(), 3000u);
}

TEST(SelfTestReport, StepsKeepTheirOrderAndConsoleLinesStayOneLine) {
    Json report = new_report(Layer{});
    // The architecture is the machine's.
    EXPECT_EQ(report_text(report), "{\n  \"platform\": \"linux\",\n  \"arch\": \"" +
                                       machine_arch() +
                                       "\",\n  \"layer\": \"native\",\n  \"steps\": []\n}");

    ::testing::internal::CaptureStderr();
    record_step(report, "shell", Clock::now() + std::chrono::hours(1), Json("say \"hi\"\nthere"));
    record_step(report, "sandbox deleted", Clock::now(), nullptr);
    print_self_test_progress(Progress{"check", "Looking for quarnvale", 5, 10});
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.substr(0, console.find('\n') + 1),
              "[self-test] shell: 0 ms \"say \\\"hi\\\"\\nthere\"\n");
    EXPECT_NE(console.find("\n[self-test] sandbox deleted: "), std::string::npos);
    EXPECT_TRUE(console.ends_with(" ms null\n[self-test] check: Looking for quarnvale\n"));

    ASSERT_EQ(report["steps"].size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : report["steps"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"step", "ms", "detail"}));
    EXPECT_EQ(report["steps"][0]["ms"], 0);  // a start in the future never gives a negative time
    EXPECT_EQ(report_text(report).back(), '}');
}

TEST(SelfTestReport, ElapsedMilliseconds) {
    const auto t = Clock::now();
    EXPECT_EQ(elapsed_ms(t, t + std::chrono::microseconds(1999)), 1u);
    EXPECT_EQ(elapsed_ms(t, t), 0u);
    EXPECT_EQ(elapsed_ms(t + std::chrono::seconds(1), t), 0u);
}

}  // namespace
}  // namespace qv::selftest
