/*
 * Tests how a child process's environment is prepared: merging search paths, reading the search
 * path that a login shell prints, and removing the variables in kAppImageVariables while setting
 * PATH. Scripts for login_shell_output are written into a temporary directory. sanitize_child_env
 * is checked by running sh with a probe that prints each variable, or unset when it is absent.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/child_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The result lists the shell's entries, then the inherited ones, then the fixed entries, each only
// once; in the first case the fixed /usr/local/bin is dropped because the shell already gave it.
TEST(HostChildEnv, MergeSearchPath) {
    struct Case {
        const char* shell;
        const char* inherited;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/usr/local/bin:/usr/bin", "/usr/bin:/bin", "/home/u",
         "/usr/local/bin:/usr/bin:/bin:/home/u/.local/bin:/opt/homebrew/bin"},
        // a failed login shell contributes nothing; empty pieces are dropped
        {"", "/usr/bin::/bin:", "/home/u",
         "/usr/bin:/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
        // no HOME: the fixed entry is /.local/bin
        {"", "", "", "/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
        // the output is split as printed, profile noise included
        {"hello\n/usr/bin:/bin", "", "/h",
         "hello\n/usr/bin:/bin:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
        // a repeat keeps the place of its first appearance
        {"/b:/a", "/a:/c:/b", "/h", "/b:/a:/c:/h/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_search_path(c.shell, c.inherited, c.home), c.expected) << c.inherited;
}

TEST(HostChildEnv, LoginShellOutput) {
    char tmpl[] = "/tmp/qv-shell-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // Writes an executable script whose body sees the arguments that login_shell_output passes.
    auto shell = [&](const char* name, const char* body) {
        fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    // The arguments are "-lc" and the printf; stderr goes nowhere.
    EXPECT_EQ(login_shell_output(shell("args", "echo oops >&2; printf '%s|%s' \"$1\" \"$2\"")),
              "-lc|printf %s \"$PATH\"");
    // A shell that prints and then exits non-zero yields nothing, not its partial output.
    EXPECT_EQ(login_shell_output(shell("fails", "printf /usr/bin; exit 1")), "");
    // Invalid bytes in the output become the replacement character.
    EXPECT_EQ(login_shell_output(shell("bytes", "printf '/a\\377b'")),
              "/a\xEF\xBF\xBD"
              "b");
    // A missing program and an empty shell path both give an empty result rather than an error.
    EXPECT_EQ(login_shell_output((dir / "missing").string()), "");
    EXPECT_EQ(login_shell_output(""), "");
    fs::remove_all(dir);
}

TEST(HostChildEnv, SanitizeRemovesAppImageVariablesAndSetsPath) {
    const std::string probe =
        "echo \"${LD_LIBRARY_PATH-unset}|${APPIMAGE-unset}|${ARGV0-unset}|${KEEP-unset}|$PATH\"";
    ::setenv("LD_LIBRARY_PATH", "/img/lib", 1);
    ::setenv("ARGV0", "qv", 1);
    ::setenv("KEEP", "kept", 1);
    // The expected PATH is whatever login_shell_path gives, so the checks do not depend on this
    // machine's shell.
    const std::string path = *login_shell_path();

    ::unsetenv("APPIMAGE");
    // With APPIMAGE absent, the other listed variables are left alone and only PATH is set.
    Command plain("sh");
    plain.arg("-c").arg(probe);
    sanitize_child_env(plain);
    auto run = run_capture(plain, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "/img/lib|unset|qv|kept|" + path + "\n");

    ::setenv("APPIMAGE", "", 1);  // present, even empty
    // Once APPIMAGE is present, LD_LIBRARY_PATH and ARGV0 are removed along with it, while KEEP
    // survives.
    Command image("sh");
    image.arg("-c").arg(probe);
    sanitize_child_env(image);
    sanitize_child_env(image);  // twice changes nothing
    run = run_capture(image, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "unset|unset|unset|kept|" + path + "\n");
    // Each listed variable is also absent from the Command's own environment view.
    for (auto name : kAppImageVariables) EXPECT_EQ(image.env_value(name), std::nullopt) << name;

    ::unsetenv("APPIMAGE");
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("ARGV0");
    ::unsetenv("KEEP");
}

}  // namespace
}  // namespace qv
