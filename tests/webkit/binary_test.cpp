// The shipped binary reads nothing of its UI from disk: started from an empty directory, its page
// still loads from the embedded table and calls the application.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "../integration/host_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DesktopBinary, PageLoadsWithNoUiFilesOnDisk) {
    const fs::path root = qv::testing_host::temp_folder("qv-bin");
    const fs::path data = root / "data";
    // The page starts the server as soon as it loads; the first thing that does is make the data
    // directory, which is how we see the page running without looking into it.
    const fs::path marker = data / "dev.quarnvale.desktop";

    std::vector<std::string> env = qv::testing_host::program_environment(root);
    env.push_back("XDG_DATA_HOME=" + data.string());
    const pid_t child = qv::testing_host::start_program(root, env);
    ASSERT_GE(child, 0);
    const bool loaded =
        qv::testing_host::within(60s,
                                 [&] {
                                     return fs::is_directory(marker) ||
                                            ::waitpid(child, nullptr, WNOHANG) == child;
                                 }) &&
        fs::is_directory(marker);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(loaded) << "the page never called the application";
    EXPECT_FALSE(fs::exists(root / "ui"));
    qv::testing_host::remove_home(root);
}

}  // namespace
