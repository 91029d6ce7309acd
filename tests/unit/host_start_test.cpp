/*
 * Tests the start-up helpers: reading saved connection credentials and finding their file,
 * building the installer script from Pins, reading the tail of a log, and turning progress into
 * JSON. The credential tests point HOME, XDG_CONFIG_HOME and QUARNVALE_CONFIG at a temporary
 * directory and restore or unset them at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/credentials.h"
#include "host/progress.h"
#include "host/start.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(HostCredentials, ReadingRules) {
    // Accepted: an object with string url and key, other members ignored even when nested, or an
    // array of exactly two strings. Refused: duplicate keys, wrong types, a second value, a byte
    // order mark and deep nesting.
    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {R"({"url":"http://127.0.0.1:7331","key":"k"})", {{"http://127.0.0.1:7331", "k"}}},
        {R"({"key":"k","pid":12,"url":"u","extra":{"deep":[1,{"url":5}]}})", {{"u", "k"}}},
        {R"(["u","k"])", {{"u", "k"}}},
        {"{\"url\":\"u\",\"key\":\"k\"}  \n", {{"u", "k"}}},
        {R"({"url":1,"key":"k"})", std::nullopt},
        {R"({"url":"u"})", std::nullopt},
        {R"({"url":"u","key":"k","key":"k2"})", std::nullopt},
        {R"({"url":"u","key":{"a":1}})", std::nullopt},
        {R"({"url":"u","key":"k"}{"url":"u","key":"k"})", std::nullopt},
        {R"(["u"])", std::nullopt},
        {R"(["u","k","x"])", std::nullopt},
        {R"(["u",2])", std::nullopt},
        {R"("u")", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"\xEF\xBB\xBF{\"url\":\"u\",\"key\":\"k\"}", std::nullopt},
        {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
        {"{\"url\":\"u\",\"key\":\"k\",\"x\":" + std::string(100000, '[') +
             std::string(100000, ']') + "}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_connection(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text.substr(0, 60);
        if (got) {
            EXPECT_EQ(got->url, c.expected->first);
            EXPECT_EQ(got->key, c.expected->second);
        }
    }
}

TEST(HostCredentials, ScriptFindsTheFile) {
    char tmpl[] = "/tmp/qv-creds-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("QUARNVALE_CONFIG");
    Pins pins;
    auto read = [&] { return read_saved_credentials(Layer{}, pins, {}); };

    // HOME points at an empty temporary directory and both override variables are unset, so no
    // file is found.
    EXPECT_FALSE(read());  // no file anywhere

    fs::create_directories(home / ".config/quarnvale");
    std::ofstream(home / ".config/quarnvale/client.json") << R"({"url":"http://d","key":"dk"})";
    ASSERT_TRUE(read());
    EXPECT_EQ(read()->url, "http://d");

    fs::create_directories(home / "xdg/quarnvale");
    std::ofstream(home / "xdg/quarnvale/client.json") << R"({"url":"http://x","key":"xk"})";
    ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
    // XDG_CONFIG_HOME takes precedence over the .config directory under HOME.
    EXPECT_EQ(read()->url, "http://x");

    // a directory is not a regular file: back to the default path
    ::setenv("QUARNVALE_CONFIG", home.c_str(), 1);
    // With QUARNVALE_CONFIG naming a directory, the file under HOME/.config is read even though
    // XDG_CONFIG_HOME is still set.
    EXPECT_EQ(read()->url, "http://d");

    std::ofstream(home / "custom.json") << R"(  ["http://c","ck"]  )";
    ::setenv("QUARNVALE_CONFIG", (home / "custom.json").c_str(), 1);
    // A regular file named by QUARNVALE_CONFIG wins, and the array form with surrounding spaces is
    // accepted.
    EXPECT_EQ(read()->key, "ck");

    ::unsetenv("QUARNVALE_CONFIG");
    ::unsetenv("XDG_CONFIG_HOME");
    if (old_home) ::setenv("HOME", saved.c_str(), 1);
    fs::remove_all(home);
}

// Fixes the exact length of kCredentialsScript, so any edit to the script must update this count.
TEST(HostCredentials, ScriptIsTheOneLine) { EXPECT_EQ(kCredentialsScript.size(), 166u); }

TEST(HostStartPieces, InstallerScript) {
    Pins pins;
    pins.quarnvale = {"0.2.0", "https://127.0.0.1:8443/install.sh", std::string(64, 'a')};
    // The URL and digest are single-quoted into the script, and sha256sum checks the download
    // before the installer runs.
    auto script = installer_script(pins);
    ASSERT_TRUE(script);
    EXPECT_EQ(*script,
              "set -eu\n"
              "t=$(mktemp -d)\n"
              "trap 'rm -rf \"$t\"' EXIT\n"
              "curl --proto '=https' --retry 5 --retry-all-errors --connect-timeout 15 -fsSL -o "
              "\"$t/install.sh\" 'https://127.0.0.1:8443/install.sh'\n"
              "printf '%s  %s\\n' '" +
                  std::string(64, 'a') +
                  "' \"$t/install.sh\" | sha256sum -c - >/dev/null\n"
                  "QUARNVALE_NO_UP=1 sh \"$t/install.sh\"\n");

    const std::string refused =
        "This build has no installer digest for quarnvale 0.2.0; it cannot install quarnvale.";
    // Digests of 0, 63 and 65 characters are all refused with the same text.
    for (size_t n : {0, 63, 65}) {
        pins.quarnvale.installer_sha256 = std::string(n, 'a');
        auto r = installer_script(pins);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), refused);
    }
    // A pin that would leave its quotes is never put into the script.
    pins.quarnvale.installer_sha256 = std::string(64, 'a');
    pins.quarnvale.installer = "https://h/x'; rm -rf ~; '";
    EXPECT_FALSE(installer_script(pins));
}

TEST(HostStartPieces, LogTail) {
    char tmpl[] = "/tmp/qv-log-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    auto tail_of = [&](const std::string& text) {
        std::ofstream(dir / "log", std::ios::binary | std::ios::trunc) << text;
        // Keeps at most 30 lines.
        return log_tail(dir / "log", 30);
    };
    std::string hundred, expected;
    for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
    for (int i = 71; i <= 100; ++i)
        expected += (i > 71 ? "\n" : "") + ("line " + std::to_string(i));
    EXPECT_EQ(tail_of(hundred), expected);
    EXPECT_EQ(tail_of("a\nb\nc\nd\ne\n"), "a\nb\nc\nd\ne");
    // CRLF endings become LF, and blank lines in the middle are kept.
    EXPECT_EQ(tail_of("a\r\nb\r\nlast"), "a\nb\nlast");
    EXPECT_EQ(tail_of("a\n\nb\n"), "a\n\nb");
    // A log with invalid UTF-8 gives an empty tail, as does a missing file.
    EXPECT_EQ(tail_of("ok\n\xFF\n"), "");
    EXPECT_EQ(log_tail(dir / "missing"), "");
    fs::remove_all(dir);
}

TEST(HostStartPieces, ProgressJson) {
    // Unset done and total are written as null, and quotes in the detail are escaped.
    EXPECT_EQ(to_compact(progress_to_json({"check", "Looking for quarnvale", {}, {}})),
              R"({"step":"check","detail":"Looking for quarnvale","done":null,"total":null})");
    EXPECT_EQ(to_compact(progress_to_json({"download", "D \"x\"", 8388608, {}})),
              R"({"step":"download","detail":"D \"x\"","done":8388608,"total":null})");
}

}  // namespace
}  // namespace qv
