/*
 * Tests where the app keeps its data, how ensure_private_dir creates directories and reports
 * errors, and what saved_connection returns before and after a connection is stored. Environment
 * variables and the umask are saved and put back so the tests leave the process as they found it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class EnvGuard {
public:
    // Only records the old value; the test sets the variable itself, and the destructor restores
    // or unsets it.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
    }
    ~EnvGuard() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

fs::path temp_dir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array, not a literal.
    char tmpl[] = "/tmp/qv-app-XXXXXX";
    return mkdtemp(tmpl);
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a plain directory compares to 0700.
    return st.st_mode & 07777;
}

TEST(AppDataDir, FollowsXdgRules) {
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
    setenv("HOME", "/home/someone", 1);
    struct Case {
        const char* xdg;
        const char* expected;
    };
    // Only an absolute XDG_DATA_HOME is used; a relative, empty or unset one falls back to HOME
    // plus "/.local/share".
    const Case cases[] = {
        {"/data/here", "/data/here/dev.quarnvale.desktop"},
        {"relative/data", "/home/someone/.local/share/dev.quarnvale.desktop"},
        {"", "/home/someone/.local/share/dev.quarnvale.desktop"},
        {nullptr, "/home/someone/.local/share/dev.quarnvale.desktop"},
    };
    for (const Case& c : cases) {
        if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1);
        else unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(app_data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(EnsurePrivateDir, CreatesPrivateAndLeavesExistingAlone) {
    const fs::path root = temp_dir();
    const mode_t old_mask = umask(022);

    // Missing parents get 0755 less the umask, never more; the directory itself 0700.
    for (mode_t mask : {022, 000, 002, 077}) {
        SCOPED_TRACE(mask);
        umask(mask);
        const fs::path parent = root / ("parent-" + std::to_string(mask));
        ASSERT_TRUE(ensure_private_dir(parent / "more" / "data").has_value());
        EXPECT_EQ(mode_of(parent / "more" / "data"), 0700u);
        // For mask 077 the parents get 0700, for 002 they stay 0755: the mask can only remove bits
        // from 0755.
        EXPECT_EQ(mode_of(parent / "more"), 0755u & ~mask);
        EXPECT_EQ(mode_of(parent), 0755u & ~mask);
    }
    umask(022);

    const fs::path existing = root / "existing";
    fs::create_directory(existing);
    chmod(existing.c_str(), 0755);
    ASSERT_TRUE(ensure_private_dir(existing).has_value());
    // An existing directory is accepted and its mode left as it was, not tightened to 0700.
    EXPECT_EQ(mode_of(existing), 0755u);

    // Something other than a directory in the way fails with the error the system gives.
    const fs::path file = root / "file";
    std::ofstream(file) << "x";
    fs::create_symlink(root / "nowhere", root / "dangling");
    // A dangling symlink counts as something in the way, and a path below a regular file gives
    // not_a_directory.
    const std::pair<fs::path, std::errc> in_the_way[] = {
        {file, std::errc::file_exists},
        {root / "dangling", std::errc::file_exists},
        {file / "data", std::errc::not_a_directory},
    };
    for (const auto& [path, err] : in_the_way) {
        auto result = ensure_private_dir(path);
        ASSERT_FALSE(result.has_value()) << path;
        EXPECT_EQ(result.error(), std::make_error_code(err)) << path;
        EXPECT_EQ(result.error().message(), std::make_error_code(err).message()) << path;
    }
    // The message text is the system's own wording for EEXIST.
    EXPECT_EQ(ensure_private_dir(file).error().message(), "File exists");

    umask(old_mask);
    fs::remove_all(root);
}

TEST(SavedConnection, ReportsNotRunningUntilStored) {
    App app;
    auto none = saved_connection(app);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "quarnvale is not running yet");
    app.connection = Connection{"http://127.0.0.1:7000", "k"};
    auto copy = saved_connection(app);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->url, "http://127.0.0.1:7000");
    EXPECT_EQ(copy->key, "k");
}

}  // namespace
}  // namespace qv
