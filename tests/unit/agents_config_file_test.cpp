// Rewriting an agent's JSON configuration file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "agents/config_file.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's with a unique name. The whole tree is removed when the object goes out
// of scope.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qv-agents-cfg-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Reads in binary mode so that bytes compare exactly, including non-ASCII and control bytes.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates or truncates the file and writes the text unchanged.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Sorted, so comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The umask can only be read by setting it, so it is set to 0 and then put back at once.
mode_t process_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// The entry that a connect writes under the "quarnvale" name.
const Json kEntry = Json::parse(R"({"command":"/home/u/.local/bin/quarnvale","args":["mcp"]})");

// These cases fix the output format. It uses two-space indentation and ends with a newline.
// Members keep their order, and a repeated name keeps its first place with its last value.
// Removing a member moves the last member into its slot. Floats are rewritten (2.50 becomes 2.5,
// 1.0e-2 becomes 0.01) while 64-bit extremes stay integers.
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
    // Each case gets its own directory, so a backup from one case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::path target = dir.path / "mcp.json";
        spit(target, c.before);
        auto result =
            write_server_entry(target, c.key, c.with_entry ? std::optional(kEntry) : std::nullopt);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(slurp(target), c.after);
        // The backup holds the exact bytes from before the rewrite, not a re-laid copy.
        EXPECT_EQ(slurp(dir.path / "mcp.json.bak"), c.before);
        // No temporary file may be left beside the target and its backup.
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"mcp.json", "mcp.json.bak"}));
    }
}

// The missing directory is created with mode 0755. The new file gets 0666 less the umask. No
// backup is made because there was nothing to copy.
TEST(AgentsConfigFile, MissingTargetWithEntryIsCreatedWithItsDirectory) {
    TempDir dir;
    fs::path target = dir.path / "Claude" / "claude_desktop_config.json";
    ASSERT_TRUE(write_server_entry(target, "mcpServers", kEntry));
    EXPECT_EQ(slurp(target),
              "{\n  \"mcpServers\": {\n    \"quarnvale\": {\n      \"command\": "
              "\"/home/u/.local/bin/quarnvale\",\n      \"args\": [\n        \"mcp\"\n      ]\n"
              "    }\n  }\n}\n");
    EXPECT_EQ(mode_of(target.parent_path()), 0755u);
    // For example, with umask 022 the file is 0644.
    EXPECT_EQ(mode_of(target), 0666u & ~process_umask());
    EXPECT_FALSE(fs::exists(dir.path / "Claude" / "claude_desktop_config.json.bak"));
}

// Removing an entry that cannot exist creates neither the file nor its directory.
TEST(AgentsConfigFile, RemovingFromAMissingTargetWritesNothing) {
    TempDir dir;
    fs::path target = dir.path / ".cursor" / "mcp.json";
    ASSERT_TRUE(write_server_entry(target, "mcpServers", std::nullopt));
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

// Each mode, including ones that let the group or others read, must be kept on both the rewritten
// file and its backup.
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

// A symlink at the backup or temporary name is replaced by a regular file rather than written
// through, so its target keeps "keep".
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
    // The outer object is level 1 and the innermost "[]" is the last level. For levels = 3 the
    // result is {"servers":{},"d":[[]]}.
    std::string open, close;
    for (int i = 2; i < levels; ++i) {
        open += "[";
        close += "]";
    }
    return R"({"servers":{},"d":)" + open + "[]" + close + "}";
}

// The refusal for text that does not parse, around the reader's description.
std::string not_plain(const std::string& reader) {
    // "{}" marks where the target's path goes; the caller replaces it.
    return "{} is not plain JSON (" + reader + "); add the quarnvale entry by hand";
}

// Every refusal must leave the file byte-for-byte unchanged and create no backup or temporary
// file.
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
        // Only the first "{}" is the placeholder. None of the reader texts before it contain "{}".
        expected.replace(expected.find("{}"), 2, target.native());
        EXPECT_EQ(result.error().text(), expected);
        EXPECT_EQ(slurp(target), c.text);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"mcp.json"});
    }
}

// Opening a FIFO for reading blocks until a writer appears. A rewrite that opened one would hang
// the test instead of failing.
TEST(AgentsConfigFile, WhatIsNotARegularFileIsRefusedWithoutWaitingOnIt) {
    // Each maker puts something at `at`, or answers false when this machine does not allow it.
    auto fifo = [](const fs::path& at) { return ::mkfifo(at.c_str(), 0600) == 0; };
    auto socket = [](const fs::path& at) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return bound;
    };
    auto device = [](const fs::path& at) {
        // Making a device node usually needs privileges. When it does, the maker answers false and
        // the case is skipped.
        return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    };
    auto folder = [](const fs::path& at) { return fs::create_directory(at); };
    struct Case {
        const char* what;
        std::function<bool(const fs::path&)> make;
        const char* at;  // "mcp.json" or "mcp.json.bak"
        bool connect;
    } cases[] = {
        {"a FIFO in the file's place", fifo, "mcp.json", true},
        {"a FIFO in the file's place, removing", fifo, "mcp.json", false},
        {"a socket in the file's place", socket, "mcp.json", true},
        {"a device in the file's place", device, "mcp.json", true},
        {"a FIFO in the backup's place", fifo, "mcp.json.bak", true},
        {"a socket in the backup's place", socket, "mcp.json.bak", false},
        {"a folder in the backup's place", folder, "mcp.json.bak", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path / "mcp.json";
        const fs::path odd = dir.path / c.at;
        // When the odd entry stands in the backup's place, a valid target is written first so that
        // only the backup can cause the refusal.
        if (odd != target) spit(target, R"({"servers":{"quarnvale":{}}})");
        if (!c.make(odd)) {
            std::cout << "skipped here: " << c.what << "\n";
            continue;
        }
        // The listing taken here shows that the refusal neither adds nor removes any name.
        const auto before = names_in(dir.path);
        auto result =
            write_server_entry(target, "servers", c.connect ? std::optional(kEntry) : std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(),
                  odd.native() + " is not a regular file; Quarnvale writes only a regular file");
        EXPECT_EQ(names_in(dir.path), before);
        struct stat st {};
        // lstat confirms that the odd entry is still there and is still not a regular file.
        EXPECT_EQ(::lstat(odd.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode));
        if (odd != target) EXPECT_EQ(slurp(target), R"({"servers":{"quarnvale":{}}})");
    }
}

// When the target is empty or blank, a backup that holds settings is kept. A blank or missing
// backup takes the target's text instead. A target with settings replaces the backup as usual.
TEST(AgentsConfigFile, AnEmptyTextKeepsABackupThatHoldsSomething) {
    const std::string user = R"({"globalShortcut":"Ctrl+Space","servers":{"fs":{}}})";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> backup_before;
        std::string backup_after;
    } cases[] = {
        {"an empty file, a backup with the user's settings", "", user, user},
        {"white space, a backup with the user's settings", " \n", user, user},
        {"an empty file, a backup of white space", "", "\n", ""},
        {"an empty file, no backup", "", std::nullopt, ""},
        {"a file with settings, a backup with others", R"({"a":1})", user, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path / "mcp.json";
        spit(target, c.text);
        if (c.backup_before) spit(dir.path / "mcp.json.bak", *c.backup_before);
        ASSERT_TRUE(write_server_entry(target, "servers", kEntry));
        EXPECT_EQ(slurp(dir.path / "mcp.json.bak"), c.backup_after);
        EXPECT_TRUE(Json::parse(slurp(target))["servers"].contains("quarnvale"));
    }
}

// Truncates `target` at once, as a program saving its settings in place does, and writes `text`
// into the same file once a rewrite of ours has made its temporary file (or has ended): the
// moment between a rewrite's reading and its replacing the file.
class InPlaceSave {
  public:
    // The watch is registered before the file is truncated and before the rewrite starts, so no
    // creation event can be missed. The truncation happens here, synchronously, so the rewrite
    // reads an empty file. The thread writes `text` back through the same descriptor once a
    // temporary file appears or `finish` is called.
    InPlaceSave(const fs::path& target, std::string text) : done_(::eventfd(0, EFD_CLOEXEC)) {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(watch, target.parent_path().c_str(), IN_CREATE);
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        thread_ = std::thread([this, watch, fd, text = std::move(text)] {
            wait_for_temporary_file(watch);
            ::close(watch);
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        });
    }
    // Ensures the thread is signalled and joined even if a test returns early.
    ~InPlaceSave() { finish(); }
    // After the rewrite: the save completes if it has not yet.
    void finish() {
        if (!thread_.joinable()) return;
        ::eventfd_write(done_, 1);
        thread_.join();
        ::close(done_);
    }

  private:
    // The poll has no timeout, and an interrupted poll is retried. The done signal is checked
    // before the events are read, so a pending `finish` wins over any queued events.
    void wait_for_temporary_file(int watch) {
        // Aligned so the buffer can be viewed as inotify_event records.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd fds[2] = {{watch, POLLIN, 0}, {done_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                // Events vary in length, each a header followed by `len` name bytes. Only events
                // that carry a name can match.
                auto* ev = reinterpret_cast<inotify_event*>(buf + at);
                if (ev->len && std::strstr(ev->name, "quarnvale-tmp")) return;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
    int done_;
    std::thread thread_;
};

TEST(AgentsConfigFile, AProgramSavingItsFileInPlaceMeanwhileLosesNothing) {
    const std::string user =
        R"({"globalShortcut":"Ctrl+Space","mcpServers":{"fs":{"command":"files"}}})";
    auto holds_user_settings = [](const std::string& text) {
        Json doc = Json::parse(text, nullptr, false);
        return !doc.is_discarded() && doc.is_object() && doc.contains("globalShortcut") &&
               doc["mcpServers"].is_object() && doc["mcpServers"].contains("fs");
    };
    // round % 4 gives 0 connect without a backup, 1 disconnect without, 2 connect over an earlier
    // backup, and 3 disconnect over one. Forty rounds repeat each combination ten times against
    // the race.
    for (int round = 0; round < 40; ++round) {
        const bool connect = round % 2 == 0;
        const bool earlier_backup = round % 4 >= 2;
        SCOPED_TRACE(std::string(connect ? "connect" : "disconnect") +
                     (earlier_backup ? " over an earlier backup" : " without a backup") +
                     ", round " + std::to_string(round));
        TempDir dir;
        const fs::path target = dir.path / "claude_desktop_config.json";
        const fs::path backup = dir.path / "claude_desktop_config.json.bak";
        spit(target, user);
        if (earlier_backup) spit(backup, user);
        InPlaceSave save(target, user);
        auto result = write_server_entry(target, "mcpServers",
                                         connect ? std::optional(kEntry) : std::nullopt);
        save.finish();
        ASSERT_TRUE(result) << result.error().text();
        // The user's settings may end up in either file, but they must survive in at least one.
        EXPECT_TRUE(holds_user_settings(slurp(target)) || holds_user_settings(slurp(backup)))
            << "file: " << slurp(target) << "\nbackup: " << slurp(backup);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"claude_desktop_config.json",
                                                                "claude_desktop_config.json.bak"}));
    }
}

TEST(AgentsConfigFile, MessagesReadAsTheUserSeesThem) {
    TempDir dir;
    fs::path target = dir.path / "mcp.json";
    const std::string p = target.native();
    spit(target, "{\n  \"a\": 1,\n}");
    // " is not plain JSON" is 18 characters, so this compares the path plus that phrase.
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
    // A directory at the target's path fails while reading, with the system's error text.
    EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text(),
              "reading " + p + ": Is a directory (os error 21)");

    fs::remove(target);
    spit(dir.path / "real.json", "{}");
    // A symlink is refused whether it points to an existing file or dangles. Neither the linked
    // file is changed nor a missing one created.
    for (fs::path to : {dir.path / "real.json", dir.path / "missing.json"}) {
        fs::remove(target);
        fs::create_symlink(to, target);
        EXPECT_EQ(write_server_entry(target, "servers", kEntry).error().text(),
                  p + " is a symlink; Quarnvale writes only a regular file");
        EXPECT_EQ(slurp(dir.path / "real.json"), "{}");
        EXPECT_FALSE(fs::exists(dir.path / "missing.json"));
    }
}

// 127 levels is one below the 128 that is refused above.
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
    // rfind with position 0 is a starts-with check, since the system's reason follows the prefix.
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
    // (i + t) % 2 alternates connect and disconnect within each thread and offsets the threads
    // from one another. Each rewrite must succeed and the unrelated "keep" member must survive.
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

// Only the last extension is replaced. A name without one, including the dot-file ".hidden", gets
// the new extension appended after a dot.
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
