// Rewriting an agent's JSON configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agents/config_file.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qv-agents-cfg-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

mode_t process_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

const Json kEntry = Json::parse(R"({"command":"/home/u/.local/bin/quarnvale","args":["mcp"]})");

TEST(AgentsConfigFile, RewritesAreByteExact) {
    struct Case {
        const char* what;
        std::string before;
        const char* key;
        bool with_entry;
        std::string after;
    } cases[] = {
        {"connect keeps members in place and replaces the whole old entry",
         R"({"theme":"dark","mcpServers":{"other":{"command":"o"},"quarnvale":{"command":"old","extra":1},"z":{}},"n":[1,2.50,{}]})",
         "mcpServers", true,
         "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": "
         "\"o\"\n"
         "    },\n    \"quarnvale\": {\n      \"command\": \"/home/u/.local/bin/quarnvale\",\n"
         "      \"args\": [\n        \"mcp\"\n      ]\n    },\n    \"z\": {}\n  },\n  \"n\": [\n   "
         " 1,\n"
         "    2.5,\n    {}\n  ]\n}\n"},
        {"connect appends a missing key and entry last", R"({"a":1})", "mcpServers", true,
         "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"quarnvale\": {\n      \"command\": "
         "\"/home/u/.local/bin/quarnvale\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n"
         "  }\n}\n"},
        {"removal moves the last member into the gap",
         R"({"servers":{"a":1,"quarnvale":2,"b":3,"c":4}})", "servers", false,
         "{\n  \"servers\": {\n    \"a\": 1,\n    \"c\": 4,\n    \"b\": 3\n  }\n}\n"},
        {"removing the last member moves nothing", R"({"mcpServers":{"a":1,"b":2,"quarnvale":3}})",
         "mcpServers", false, "{\n  \"mcpServers\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n"},
        {"removal without the member only re-lays the text", "{ \"mcpServers\" : { \"a\" : [ ] } }",
         "mcpServers", false, "{\n  \"mcpServers\": {\n    \"a\": []\n  }\n}\n"},
        {"removal keeps an emptied key", R"({"mcpServers":{"quarnvale":null}})", "mcpServers",
         false, "{\n  \"mcpServers\": {}\n}\n"},
        {"white space only (no-break space included) is an empty object", " \n\xc2\xa0\t",
         "mcpServers", false, "{\n  \"mcpServers\": {}\n}\n"},
        {"a repeated name stays at its first place with its last value",
         R"({"x":1,"mcpServers":{},"x":2})", "mcpServers", false,
         "{\n  \"x\": 2,\n  \"mcpServers\": {}\n}\n"},
        {"strings are escaped minimally", "{\"s\":\"a/b\\u007f\\u001f\\t\\\"\\\\\xc3\xa9\"}", "k",
         false, "{\n  \"s\": \"a/b\x7f\\u001f\\t\\\"\\\\\xc3\xa9\",\n  \"k\": {}\n}\n"},
        {"large integers stay integers",
         R"({"u":18446744073709551615,"i":-9223372036854775808,"f":1.0e-2})", "k", false,
         "{\n  \"u\": 18446744073709551615,\n  \"i\": -9223372036854775808,\n  \"f\": 0.01,\n  "
         "\"k\": {}\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path target = dir.path / "mcp.json";
        spit(target, c.before);
        auto result =
            write_server_entry(target, c.key, c.with_entry ? std::optional(kEntry) : std::nullopt);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(slurp(target), c.after);
        EXPECT_EQ(slurp(dir.path / "mcp.json.bak"), c.before);
        EXPECT_FALSE(fs::exists(dir.path / "mcp.json.quarnvale-tmp"));
    }
}

TEST(AgentsConfigFile, MissingTargetWithEntryIsCreatedWithItsDirectory) {
    TempDir dir;
    fs::path target = dir.path / "Claude" / "claude_desktop_config.json";
    ASSERT_TRUE(write_server_entry(target, "mcpServers", kEntry));
    EXPECT_EQ(slurp(target),
              "{\n  \"mcpServers\": {\n    \"quarnvale\": {\n      \"command\": "
              "\"/home/u/.local/bin/quarnvale\",\n      \"args\": [\n        \"mcp\"\n      ]\n"
              "    }\n  }\n}\n");
    EXPECT_EQ(mode_of(target.parent_path()), 0755u);
    EXPECT_EQ(mode_of(target), 0666u & ~process_umask());
    EXPECT_FALSE(fs::exists(dir.path / "Claude" / "claude_desktop_config.json.bak"));
}

TEST(AgentsConfigFile, RemovingFromAMissingTargetWritesNothing) {
    TempDir dir;
    fs::path target = dir.path / ".cursor" / "mcp.json";
    ASSERT_TRUE(write_server_entry(target, "mcpServers", std::nullopt));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST(AgentsConfigFile, PermissionBitsCarryOverToTheFileAndItsBackup) {
    for (mode_t mode : {0600u, 0640u, 0604u}) {
        TempDir dir;
        fs::path target = dir.path / "mcp.json";
        spit(target, R"({"servers":{"quarnvale":{}}})");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(write_server_entry(target, "servers", std::nullopt));
        EXPECT_EQ(mode_of(target), mode);
        EXPECT_EQ(mode_of(dir.path / "mcp.json.bak"), mode);
    }
}

TEST(AgentsConfigFile, StaleBackupOrTemporaryLinksAreReplacedNotFollowed) {
    TempDir dir;
    fs::path target = dir.path / "mcp.json";
    fs::path elsewhere = dir.path / "elsewhere";
    spit(target, R"({"servers":{}})");
    spit(elsewhere, "keep");
    fs::create_symlink(elsewhere, dir.path / "mcp.json.bak");
    fs::create_symlink(elsewhere, dir.path / "mcp.json.quarnvale-tmp");
    ASSERT_TRUE(write_server_entry(target, "servers", kEntry));
    EXPECT_EQ(slurp(elsewhere), "keep");
    EXPECT_FALSE(fs::is_symlink(dir.path / "mcp.json.bak"));
    EXPECT_EQ(slurp(dir.path / "mcp.json.bak"), R"({"servers":{}})");
}

// A top-level object holding the key, nested `levels` deep in total.
std::string deep_document(int levels) {
    std::string open, close;
    for (int i = 2; i < levels; ++i) {
        open += "[";
        close += "]";
    }
    return R"({"servers":{},"d":)" + open + "[]" + close + "}";
}

// The refusal for text that does not parse, around the reader's description.
std::string not_plain(const std::string& reader) {
    return "{} is not plain JSON (" + reader + "); add the quarnvale entry by hand";
}

TEST(AgentsConfigFile, RefusalsLeaveTheFileAlone) {
    const std::string megabyte(1 << 20, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // "{}" stands for the target's path
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}", not_plain("byte-order mark at line 1 column 1")},
        {"comment", "{// c\n}",
         not_plain("syntax error while parsing object key - invalid literal at line 1 column 2")},
        {"trailing comma", R"({"servers":{},})",
         not_plain("syntax error while parsing object key - unexpected '}'; expected string "
                   "literal at line 1 column 15")},
        {"no-break space after the value", "{}\xc2\xa0",
         not_plain("syntax error while parsing value - invalid literal at line 1 column 3")},
        {"128 levels", deep_document(128),
         not_plain("recursion limit exceeded at line 1 column 145")},
        {"128 levels on the fourth line", "{\n\"servers\": {},\n\"d\":\n" + std::string(127, '['),
         not_plain("recursion limit exceeded at line 4 column 127")},
        {"number out of range", R"({"f":1e400})", not_plain("number overflow at line 1 column 10")},
        {"a megabyte of digits", "{\"f\":1" + std::string(1 << 20, '0') + "}",
         not_plain("number overflow at line 1 column " + std::to_string(6 + (1 << 20)))},
        {"a megabyte in an unclosed string", "{\"servers\":{},\n\"a\":\"" + megabyte,
         not_plain("syntax error while parsing value - invalid string: missing closing quote at "
                   "line 2 column " +
                   std::to_string(5 + megabyte.size()))},
        {"a megabyte string with a raw line break",
         "{\"a\":\"" + megabyte + "\n" + megabyte + "\"}",
         not_plain("syntax error while parsing value - invalid string: control character U+000A "
                   "(LF) must be escaped to \\u000A or \\n at line 1 column " +
                   std::to_string(7 + megabyte.size()))},
        {"top-level array", "[]", "{} is not a JSON object"},
        {"key holds null", R"({"servers":null})", "servers in {} is not an object"},
        {"key holds a string", R"({"servers":"x"})", "servers in {} is not an object"},
        {"key holds an array", R"({"servers":[]})", "servers in {} is not an object"},
        {"not UTF-8", "{\"a\":\"\xff\"}", "reading {}: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path target = dir.path / "mcp.json";
        spit(target, c.text);
        auto result = write_server_entry(target, "servers", kEntry);
        ASSERT_FALSE(result);
        std::string expected = c.expected;
        expected.replace(expected.find("{}"), 2, target.native());
        EXPECT_EQ(result.error().text(), expected);
        EXPECT_EQ(slurp(target), c.text);
        EXPECT_FALSE(fs::exists(dir.path / "mcp.json.bak"));
        EXPECT_FALSE(fs::exists(dir.path / "mcp.json.quarnvale-tmp"));
    }
}

TEST(AgentsConfigFile, MessagesReadAsTheUserSeesThem) {
    TempDir dir;
    fs::path target = dir.path / "mcp.json";
    const std::string p = target.native();
    spit(target, "{\n  \"a\": 1,\n}");
    EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text().substr(0, p.size() + 18),
              p + " is not plain JSON");
    auto text = write_server_entry(target, "servers", kEntry).error().text();
    EXPECT_TRUE(text.find(" at line 3 column 1); add the quarnvale entry by hand") !=
                std::string::npos)
        << text;
    spit(target, R"({"servers":1})");
    EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text(),
              "servers in " + p + " is not an object");
    spit(target, "1");
    EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text(),
              p + " is not a JSON object");

    fs::remove(target);
    fs::create_directory(target);
    EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text(),
              "reading " + p + ": Is a directory (os error 21)");

    fs::remove(target);
    spit(dir.path / "real.json", "{}");
    for (fs::path to : {dir.path / "real.json", dir.path / "missing.json"}) {
        fs::remove(target);
        fs::create_symlink(to, target);
        EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text(),
                  p + " is a symlink; Quarnvale writes only a regular file");
        EXPECT_EQ(slurp(dir.path / "real.json"), "{}");
        EXPECT_FALSE(fs::exists(dir.path / "missing.json"));
    }
}

TEST(AgentsConfigFile, DepthLimitAllows127Levels) {
    TempDir dir;
    fs::path target = dir.path / "mcp.json";
    spit(target, deep_document(127));
    EXPECT_TRUE(write_server_entry(target, "servers", kEntry));
}

TEST(AgentsConfigFile, ParentCannotBeMade) {
    // Nothing can be made under /proc, not even by root.
    fs::path target = "/proc/qv-agents-missing/mcp.json";
    auto result = write_server_entry(target, "servers", kEntry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text().rfind("making the directory of " + target.native() + ": ", 0),
              0u)
        << result.error().text();
}

TEST(AgentsConfigFile, ConcurrentRewritesOfOneFileAllSucceed) {
    TempDir dir;
    fs::path target = dir.path / "mcp.json";
    spit(target, R"({"mcpServers":{"keep":1}})");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                auto r = write_server_entry(target, "mcpServers",
                                            (i + t) % 2 ? std::optional(kEntry) : std::nullopt);
                if (!r) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    Json doc = Json::parse(slurp(target));
    EXPECT_EQ(doc["mcpServers"]["keep"], 1);
}

TEST(AgentsConfigFile, BackupAndTemporaryNames) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/mcp.json", "/a/mcp.json.bak"},    {"/a/.claude.json", "/a/.claude.json.bak"},
        {"/a/.hidden", "/a/.hidden.json.bak"}, {"/a/noext", "/a/noext.json.bak"},
        {"/a/x.tar.gz", "/a/x.tar.json.bak"},  {"rel.json", "rel.json.bak"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_extension_replaced(c.in, "json.bak"), c.out) << c.in;
}

}  // namespace
}  // namespace qv
