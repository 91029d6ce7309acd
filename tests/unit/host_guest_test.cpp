/*
 * Tests running guest commands per layer, parsing doctor output, the texts of download and command
 * errors, and two text helpers. test_pins builds one fixed Pins value that all the tests share.
 * run_native runs a script in the default Layer under the step name doing it, so every failure
 * text starts with that name. The layer tests check the program, arguments and environment that
 * each layer's command gets, with PATH taken from login_shell_path.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "host/child_env.h"
#include "host/doctor.h"
#include "host/errors.h"
#include "host/guest.h"
#include "host/lima.h"
#include "host/wsl.h"

namespace qv {
namespace {

const Pins& test_pins() {
    // Built once on first use; the installer digest is left empty.
    static const Pins p = [] {
        Pins p;
        p.quarnvale = {"0.2.0", "https://127.0.0.1:1/install.sh", ""};
        p.lima.version = "2.3.0";
        return p;
    }();
    return p;
}

std::expected<std::string, CommandError> run_native(const std::string& script) {
    return run_guest_command(Layer{}, test_pins(), "doing it", script, {});
}

TEST(HostGuestCommand, RunOutcomes) {
    std::string e5000;
    // 5000 copies of a two-byte character; e4000 is its first 4000 characters, which are 8000
    // bytes.
    for (int i = 0; i < 5000; ++i) e5000 += "\xC3\xA9";
    std::string e4000 = e5000.substr(0, 8000);
    struct Case {
        std::string script;
        bool ok;
        std::string text;  // the output on success, the error text on failure
    } cases[] = {
        // success keeps stdout whole, drops stderr
        {"echo a; echo b >&2", true, "a\n"},
        {"printf '  x  \\n\\n'", true, "  x  \n\n"},
        {"printf 'a\\377'", true, "a\xEF\xBF\xBD"},
        // failure joins stdout and stderr with nothing between, trims, names the status
        {"echo out; echo err >&2; exit 3", false, "doing it failed (exit status: 3): out\nerr"},
        {"printf ' \\n\\t '; exit 1", false, "doing it failed (exit status: 1): "},
        {"printf 'x\\377' >&2; exit 2", false, "doing it failed (exit status: 2): x\xEF\xBF\xBD"},
        {"kill -KILL $$", false, "doing it failed (signal: 9 (SIGKILL)): "},
        // the first 4,000 characters, not bytes
        {"i=0; while [ $i -lt 5000 ]; do printf '\\303\\251'; i=$((i+1)); done; exit 1", false,
         "doing it failed (exit status: 1): " + e4000},
    };
    for (const auto& c : cases) {
        auto r = run_native(c.script);
        ASSERT_EQ(r.has_value(), c.ok) << c.script;
        // Compares stdout on success and the error text on failure.
        EXPECT_EQ(c.ok ? *r : r.error().text(), c.text) << c.script;
    }
}

TEST(HostGuestCommand, TimeLimitAndMissingProgram) {
    // exec replaces the shell with sleep 5, which outlives the 200 ms limit, so the error has kind
    // Io and the time-limit text.
    auto r = run_guest_command(Layer{}, test_pins(), "checking quarnvale", "exec sleep 5", {},
                               std::chrono::milliseconds(200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::Io);
    EXPECT_EQ(r.error().text(),
              "checking quarnvale: the program did not finish within its time limit");

    // A missing program makes the shell exit with 127, reported as an ordinary failure status.
    auto missing = run_native("\"$HOME/.local/bin/qv-surely-missing\" doctor --json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("doing it failed (exit status: 127): "));
}

TEST(HostGuestCommand, CommandLinesPerLayer) {
    // HOME is saved and then set to a fixed value because LIMA_HOME derives from it; SystemRoot
    // gives the path of the WSL program.
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", "/home/u", 1);
    ::setenv("SystemRoot", "/win", 1);
    auto native = guest_command(Layer{}, test_pins(), "echo hi");
    EXPECT_EQ(native.program, "sh");
    EXPECT_EQ(native.args, (std::vector<std::string>{"-c", "echo hi"}));

    // The program path joins the layer's directory with the pinned version: /data, then
    // lima-2.3.0/bin/limactl.
    auto lima = guest_command(Layer{Layer::Kind::Lima, "/data"}, test_pins(), "echo hi");
    EXPECT_EQ(lima.program, "/data/lima-2.3.0/bin/limactl");
    EXPECT_EQ(lima.args, (std::vector<std::string>{"shell", "--workdir", "/", "quarnvale", "sh",
                                                   "-c", "echo hi"}));
    EXPECT_EQ(lima.env_value("LIMA_HOME"), "/home/u/.quarnvale-lima");

    // wsl.exe is looked up under SystemRoot's System32, and WSL_UTF8 is set to 1.
    auto wsl = guest_command(Layer{Layer::Kind::Wsl, "/data"}, test_pins(), "echo hi");
    EXPECT_EQ(wsl.program, "/win/System32/wsl.exe");
    EXPECT_EQ(wsl.args, (std::vector<std::string>{"-d", "Quarnvale", "-u", "quarnvale", "--cd", "~",
                                                  "-e", "sh", "-c", "echo hi"}));
    EXPECT_EQ(wsl.env_value("WSL_UTF8"), "1");
    for (const auto* c : {&native, &lima, &wsl})
        EXPECT_EQ(c->env_value("PATH"), *login_shell_path());
    ::unsetenv("SystemRoot");
    // HOME is restored only if it was set before the test.
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(HostDoctor, OutputIsAnyJsonValue) {
    // Any single JSON value is accepted and compacted with its member order kept; surrounding
    // white space is allowed, while two values, garbage or deep nesting are refused.
    struct Case {
        std::string out;
        std::string compact;  // empty: refused
    } cases[] = {
        {"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}\n", R"({"z":1,"a":{"y":2,"b":3}})"},
        {" [1,2]\r\n", "[1,2]"},
        {"42", "42"},
        {"\"text\"", "\"text\""},
        {"", ""},
        {"{}{}", ""},
        {"garbage", ""},
        {std::string(100000, '['), ""},
    };
    for (const auto& c : cases) {
        auto r = parse_doctor_output(c.out);
        if (c.compact.empty()) {
            // Only the first 20 characters go into the failure message, because one input is
            // 100000 bytes long.
            ASSERT_FALSE(r) << c.out.substr(0, 20);
            EXPECT_TRUE(r.error().text().starts_with("quarnvale doctor --json printed no JSON: "))
                << r.error().text();
        } else {
            ASSERT_TRUE(r) << c.out;
            EXPECT_EQ(to_compact(*r), c.compact);
        }
    }
}

TEST(HostDoctor, MegabytesOfGarbageGiveACleanError) {
    // Five million random bytes come back as a successful run; parsing them must then fail with
    // the usual prefix.
    auto r = run_guest_command(Layer{}, test_pins(), "quarnvale doctor",
                               "head -c 5000000 /dev/urandom", {});
    ASSERT_TRUE(r);
    auto parsed = parse_doctor_output(*r);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text().starts_with("quarnvale doctor --json printed no JSON: "));
}

TEST(HostErrors, Texts) {
    DownloadError status;
    status.kind = DownloadError::Kind::Status;
    status.url = "https://h/x";
    status.status = 404;
    EXPECT_EQ(status.text(), "https://h/x answered 404 Not Found");
    // Status 599 has no reason phrase, so a placeholder is printed.
    status.status = 599;
    EXPECT_EQ(status.text(), "https://h/x answered 599 <unknown status code>");
    DownloadError digest;
    digest.kind = DownloadError::Kind::Digest;
    digest.url = "u";
    digest.actual = "aa";
    digest.expected = "BB";
    // CommandError::from keeps the digest text as given, with no change of case.
    EXPECT_EQ(CommandError::from(digest).text(), "u has SHA-256 aa, but this build pins BB");
    EXPECT_EQ(
        CommandError::io("making LIMA_HOME", std::make_error_code(std::errc::permission_denied))
            .text(),
        "making LIMA_HOME: Permission denied");
}

TEST(HostText, TrimAndFirstChars) {
    // Multi-byte Unicode white space at either end is trimmed along with ASCII white space.
    EXPECT_EQ(trim_unicode("\xE3\x80\x80 a b\n\xC2\xA0"), "a b");
    EXPECT_EQ(trim_unicode(" \t\n"), "");
    EXPECT_EQ(trim_unicode("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // a BOM is not white space
    // first_chars counts characters, so a count of 2 keeps two two-byte characters, four bytes.
    EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9x", 2), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(first_chars("ab", 10), "ab");
}

}  // namespace
}  // namespace qv
