// The web engine's storage and cache are the user's alone, whatever the umask: the real binary
// under the virtual display, started with a permissive umask in a throw-away HOME with the
// stand-in server, until its page runs and the engine has written its files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../integration/host_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_host::within;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool has_entries(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && !fs::is_empty(dir, ec);
}

std::set<fs::path> entries_under(const fs::path& root) {
    std::set<fs::path> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        all.insert(it->path());
    }
    return all;
}

struct Case {
    const char* name;
    mode_t mask;
    bool xdg;      // XDG_DATA_HOME and XDG_CACHE_HOME name folders that do not exist yet
    bool earlier;  // an earlier run left the engine's folders open to others
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PrivateWebStorage : public ::testing::TestWithParam<Case> {
  protected:
    fs::path root, home;
    pid_t program = -1;

    void SetUp() override {
        root = testing_host::temp_folder("qv-umask");
        home = root / "home";
        // What a user's home has before the program first runs: no ~/.local/share, no ~/.cache.
        fs::create_directories(home / ".config");
        fs::permissions(home / ".config", fs::perms::owner_all);
        testing_host::install_standin(home / ".local/bin/quarnvale");
    }
    void TearDown() override {
        if (program > 0) {
            ::kill(-program, SIGKILL);
            ::waitpid(program, nullptr, 0);
        }
        testing_host::remove_home(root);
    }

    void launch(const Case& c) {
        std::vector<std::string> env = testing_host::program_environment(home);
        // The stand-in keeps its sandboxes outside HOME: what is made there is the program's.
        env.push_back("QUARNVALE_STANDIN_STATE=" + (root / "standin").string());
        if (c.xdg) {
            env.push_back("XDG_DATA_HOME=" + (home / "xdg/data").string());
            env.push_back("XDG_CACHE_HOME=" + (home / "xdg/cache").string());
        }
        program = testing_host::start_program(home, env, [&c] { ::umask(c.mask); });
        ASSERT_GE(program, 0);
    }

    // The nearest directory between `p` and HOME that others cannot enter, if any.
    bool behind_private_dir(const fs::path& p) const {
        for (fs::path d = p.parent_path(); d != home && d.has_relative_path();
             d = d.parent_path()) {
            if ((mode_of(d) & 077) == 0) return true;
        }
        return false;
    }
};

TEST_P(PrivateWebStorage, NothingTheProgramMakesIsOpenToOthers) {
    const Case c = GetParam();
    if (c.earlier) {
        for (const char* dir : {".local/share/quarnvale-desktop", ".cache/quarnvale-desktop"}) {
            fs::create_directories(home / dir / "storage");
            for (const auto& d : {home / dir, home / dir / "storage"}) ::chmod(d.c_str(), 0755);
        }
        ::chmod((home / ".local/share").c_str(), 0755 & ~c.mask);
    }
    const auto before = entries_under(home);
    launch(c);
    const fs::path data_home = c.xdg ? home / "xdg/data" : home / ".local/share";
    const fs::path engine_data = data_home / "quarnvale-desktop";
    const fs::path engine_cache =
        (c.xdg ? home / "xdg/cache" : home / ".cache") / "quarnvale-desktop";
    // The page has run (it started the server) and the engine has written into both of its
    // directories.
    ASSERT_TRUE(within(90s, [&] {
        return fs::exists(home / ".config/quarnvale/client.json") && has_entries(engine_data) &&
               has_entries(engine_cache);
    })) << "the page or the engine never got going";
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(within(20s, [&] { return ::waitpid(program, &status, WNOHANG) == program; }));
    ::kill(-program, SIGKILL);  // the web processes, should any remain
    program = -1;

    EXPECT_EQ(mode_of(engine_data), 0700u);
    EXPECT_EQ(mode_of(engine_cache), 0700u);
    EXPECT_EQ(mode_of(data_home / "dev.quarnvale.desktop"), 0700u);
    EXPECT_EQ(mode_of(data_home), 0755u & ~c.mask);
    if (c.xdg) EXPECT_EQ(mode_of(home / "xdg/cache"), 0755u & ~c.mask);
    // Whatever the engine makes inside its directories, with whatever mode, others cannot reach
    // it; anything reachable is a directory others cannot write to.
    // The graphics driver keeps a shader cache of its own in the user's cache folder (only seen
    // here when XDG_CACHE_HOME is set), made with the umask's modes; it is not the program's.
    const fs::path driver_cache = engine_cache.parent_path() / "mesa_shader_cache";
    size_t inside = 0;
    for (const fs::path& p : entries_under(home)) {
        if (before.contains(p) || p == driver_cache ||
            p.native().starts_with(driver_cache.native() + "/"))
            continue;
        if (behind_private_dir(p)) {
            ++inside;
            continue;
        }
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << p << " is open to others";
        EXPECT_EQ(mode_of(p) & 022, 0u) << p << " mode " << std::oct << mode_of(p);
    }
    EXPECT_GT(inside, 0u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateWebStorage,
                         ::testing::Values(Case{"Umask000", 000, false, false},
                                           Case{"Umask022", 022, false, false},
                                           Case{"Umask000WithXdgFolders", 000, true, false},
                                           Case{"Umask022AfterAnEarlierRun", 022, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
