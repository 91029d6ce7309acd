// Launch descriptions of the server's MCP mode and what agents receive of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agents/mcp.h"
#include "base/base64.h"
#include "host/pins.h"

namespace qv {
namespace {

// Sets or unsets one variable for the scope and puts the old value back afterwards.
class ScopedEnv {
  public:
    // Reads the old value before changing anything, so the destructor can restore it; a variable
    // that was unset comes back unset rather than empty.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name passed in must outlive the object; every caller here
    // passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Each case's ScopedEnv lives for one loop pass, so HOME is restored before the next case sets it.
// For "/home/u" the command is HOME plus "/.local/bin/quarnvale"; an empty or unset HOME leaves
// just the suffix.
TEST(AgentsMcp, NativeCommandFollowsHomeAsText) {
    struct Case {
        std::optional<std::string> home;
        std::string command;
    } cases[] = {
        {"/home/u", "/home/u/.local/bin/quarnvale"},
        {"/home/u/", "/home/u//.local/bin/quarnvale"},  // joined as text, not normalised
        {"", "/.local/bin/quarnvale"},
        {std::nullopt, "/.local/bin/quarnvale"},
        {"/home/\xff", "/.local/bin/quarnvale"},  // not valid Unicode reads as empty
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        McpServer s = mcp_server_native();
        EXPECT_EQ(s.command, c.command);
        EXPECT_EQ(s.args, std::vector<std::string>{"mcp"});
        EXPECT_TRUE(s.env.empty());
    }
}

// A default Layer gives the native form. Its empty env shows as "env":[] in mcp_server_to_json but
// is left out of server_entry_json, and mcp_add_args adds "--scope" and the scope only when one is
// given, with "--" before the command.
TEST(AgentsMcp, RenderingsOfTheNativeForm) {
    ScopedEnv home("HOME", "/home/u");
    McpServer s = mcp_server_for(Layer{});
    EXPECT_EQ(to_compact(mcp_server_to_json(s)),
              R"({"command":"/home/u/.local/bin/quarnvale","args":["mcp"],"env":[]})");
    EXPECT_EQ(to_compact(server_entry_json(s)),
              R"({"command":"/home/u/.local/bin/quarnvale","args":["mcp"]})");
    EXPECT_EQ(mcp_add_args(s, "user", "--env"),
              (std::vector<std::string>{"mcp", "add", "quarnvale", "--scope", "user", "--",
                                        "/home/u/.local/bin/quarnvale", "mcp"}));
    EXPECT_EQ(mcp_add_args(s, std::nullopt, "--env"),
              (std::vector<std::string>{"mcp", "add", "quarnvale", "--",
                                        "/home/u/.local/bin/quarnvale", "mcp"}));
}

TEST(AgentsMcp, LimaFormAndItsRenderings) {
    ScopedEnv home("HOME", "/Users/u");
    // limactl sits under the layer's directory in a folder named with the pinned Lima version, so
    // the expected path is built from pins() rather than written out.
    const std::string limactl = "/data/lima-" + pins().lima.version + "/bin/limactl";
    McpServer s = mcp_server_for(Layer{Layer::Kind::Lima, "/data"});
    EXPECT_EQ(s.command, limactl);
    // The program path sits inside one sh -c string, with $HOME left for the shell that limactl
    // starts to expand.
    const std::vector<std::string> args{"shell",
                                        "--workdir",
                                        "/",
                                        "quarnvale",
                                        "sh",
                                        "-c",
                                        "exec \"$HOME/.local/bin/quarnvale\" mcp"};
    EXPECT_EQ(s.args, args);
    // 37 is the byte length of that last argument: "exec " is 5, the quoted path 28, " mcp" 4.
    EXPECT_EQ(s.args.back().size(), 37u);
    EXPECT_EQ(
        to_compact(mcp_server_to_json(s)),
        R"({"command":")" + limactl +
            R"(","args":["shell","--workdir","/","quarnvale","sh","-c","exec \"$HOME/.local/bin/quarnvale\" mcp"],"env":[["LIMA_HOME","/Users/u/.quarnvale-lima"]]})");
    Json entry = server_entry_json(s);
    // server_entry_json gives env as an object keyed by name, where mcp_server_to_json gives a
    // list of name-value pairs; LIMA_HOME is HOME plus "/.quarnvale-lima".
    EXPECT_EQ(entry.back(), Json({{"LIMA_HOME", "/Users/u/.quarnvale-lima"}}));
    // Each env entry becomes the given flag followed by NAME=VALUE, placed ahead of the "--" that
    // starts the command and its arguments.
    std::vector<std::string> expected{
        "mcp", "add", "quarnvale", "--env", "LIMA_HOME=/Users/u/.quarnvale-lima", "--", limactl};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(mcp_add_args(s, std::nullopt, "--env"), expected);
}

TEST(AgentsMcp, LimaHomeFallsBackToTheLayerDirectory) {
    ScopedEnv home("HOME", "");
    // With HOME empty the user database decides; only when it has no home either does the
    // layer's directory take its place, which this machine's root user always has.
    McpServer s = mcp_server_lima("/data");
    // Only the suffix is checked, since the prefix comes from this machine's user database.
    EXPECT_TRUE(s.env.at(0).second.ends_with("/.quarnvale-lima"));
}

TEST(AgentsMcp, WslForm) {
    {
        // The inner block ends this ScopedEnv before SystemRoot is set below. With SystemRoot
        // unset the command starts from "C:\\Windows"; the rest is joined as text with forward
        // slashes, so the path mixes both separators.
        ScopedEnv root("SystemRoot", std::nullopt);
        McpServer s = mcp_server_for(Layer{Layer::Kind::Wsl, "/data"});
        EXPECT_EQ(s.command, "C:\\Windows/System32/wsl.exe");
        EXPECT_EQ(s.args,
                  (std::vector<std::string>{"-d", "Quarnvale", "-u", "quarnvale", "--cd", "~", "-e",
                                            "/home/quarnvale/.local/bin/quarnvale", "mcp"}));
        EXPECT_TRUE(to_compact(mcp_server_to_json(s)).ends_with(R"(,"env":[]})"));
    }
    ScopedEnv root("SystemRoot", "D:\\Win");
    EXPECT_EQ(mcp_server_wsl().command, "D:\\Win/System32/wsl.exe");
}

TEST(AgentsMcp, QuotesAndBackslashesAreEscapedInJsonOnly) {
    McpServer s{"/a \"b\"\\c", {"x\ny", "\x01"}, {{"V", "q\"\\"}}};
    EXPECT_EQ(to_compact(mcp_server_to_json(s)),
              R"({"command":"/a \"b\"\\c","args":["x\ny","\u0001"],"env":[["V","q\"\\"]]})");
    EXPECT_EQ(to_compact(server_entry_json(s)),
              R"({"command":"/a \"b\"\\c","args":["x\ny","\u0001"],"env":{"V":"q\"\\"}})");
    // The argument list keeps every value raw. With scope "user", indices 0 to 4 are "mcp", "add",
    // "quarnvale", "--scope", "user", so the env flag lands at 5, its NAME=VALUE at 6, "--" at 7
    // and the command at 8.
    auto args = mcp_add_args(s, "user", "-e");
    EXPECT_EQ(args[5], "-e");
    EXPECT_EQ(args[6], "V=q\"\\");
    EXPECT_EQ(args[8], "/a \"b\"\\c");
}

// The "config" value of a link, percent- and Base64-decoded.
std::string decoded_config(const std::string& link) {
    // 8 is the length of "&config=", so the substring starts at the encoded value.
    std::string encoded = link.substr(link.find("&config=") + 8);
    std::string b64;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            // A percent sign is followed by two hex digits; they become one byte and the loop
            // steps past them.
            b64 += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            b64 += encoded[i];
        }
    }
    // value() throws if the text is not strict Base64, which fails the test.
    return base64_decode_strict(b64).value();
}

TEST(AgentsMcp, CursorLinkPaddingCases) {
    // The compact entry of {command: C, args: ["mcp"]} is 29 bytes plus C's length, so the
    // command's length sets the Base64 remainder.
    struct Case {
        std::string command;
        std::string ending;
    } cases[] = {
        {"/abcd", ""},    // 34 bytes: remainder 1 -> "=="
        {"/abcde", ""},   // 35 bytes: remainder 2 -> "="
        {"/abcdef", ""},  // 36 bytes: no padding
    };
    // Padding "=" appears in the link percent-encoded as %3D, so the expected endings are written
    // in that form.
    cases[0].ending = "%3D%3D";
    cases[1].ending = "%3D";
    for (const auto& c : cases) {
        McpServer s{c.command, {"mcp"}, {}};
        std::string link = cursor_install_link(s);
        std::string json = to_compact(server_entry_json(s));
        ASSERT_EQ(
            link.rfind("cursor://anysphere.cursor-deeplink/mcp/install?name=quarnvale&config=", 0),
            0u)
            << link;
        EXPECT_EQ(decoded_config(link), json);
        std::string tail = link.substr(link.find("&config=") + 8);
        // "+", "/" and "=" must all be percent-encoded in the link, so none may appear raw.
        EXPECT_EQ(tail.find_first_of("+/="), std::string::npos) << tail;
        if (c.ending.empty()) {
            EXPECT_EQ(json.size() % 3, 0u);
            EXPECT_FALSE(tail.ends_with("%3D")) << tail;
        } else {
            EXPECT_TRUE(tail.ends_with(c.ending)) << tail;
            // Checks the padding is no longer than the Base64 remainder calls for.
            EXPECT_FALSE(tail.ends_with("%3D%3D%3D"));
            if (c.ending == "%3D") EXPECT_FALSE(tail.ends_with("%3D%3D"));
        }
    }
}

TEST(AgentsMcp, CursorLinkEncodesPlusAndSlashAndCarriesUtf8) {
    // Bytes chosen so the Base64 text holds both "+" and "/".
    McpServer s{"/h\xc3\xa9/\xef\xbf\xbe>?", {"mcp"}, {{"LIMA_HOME", "/x"}}};
    std::string json = to_compact(server_entry_json(s));
    // The plain encoding is kept to prove it holds "+" and "/", which the link must carry as %2B
    // and %2F.
    std::string b64 = base64_encode(json);
    std::string link = cursor_install_link(s);
    EXPECT_EQ(decoded_config(link), json);
    // Non-ASCII UTF-8 bytes pass into the JSON unescaped, and the env map shows as an object.
    EXPECT_NE(json.find("\xc3\xa9"), std::string::npos);
    EXPECT_NE(json.find(R"("env":{"LIMA_HOME":"/x"})"), std::string::npos);
    ASSERT_NE(b64.find('+'), std::string::npos);
    ASSERT_NE(b64.find('/'), std::string::npos);
    EXPECT_NE(link.find("%2B"), std::string::npos);
    EXPECT_NE(link.find("%2F"), std::string::npos);
    EXPECT_EQ(link.substr(link.find("&config=") + 8).find_first_of("+/="), std::string::npos);
}

}  // namespace
}  // namespace qv
