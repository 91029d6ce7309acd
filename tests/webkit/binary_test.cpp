// The shipped binary reads nothing of its UI from disk: started from an empty directory, its page
// still loads from the embedded table and calls the application.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(DesktopBinary, PageLoadsWithNoUiFilesOnDisk) {
    char tmpl[] = "/tmp/qv-bin-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    const fs::path data = root / "data";
    // The page starts the server as soon as it loads; the first thing that does is make the data
    // directory, which is how we see the page running without looking into it.
    const fs::path marker = data / "dev.quarnvale.desktop";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        if (chdir(root.c_str()) != 0) _exit(127);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("SHELL", "/bin/false", 1);
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus helper to outlive the test
        execl(QV_DESKTOP_EXE, QV_DESKTOP_EXE, static_cast<char*>(nullptr));
        _exit(127);
    }
    bool loaded = false;
    for (int i = 0; i < 600 && !loaded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loaded = fs::is_directory(marker);
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) break;
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(loaded) << "the page never called the application";
    EXPECT_FALSE(fs::exists(root / "ui"));
    fs::remove_all(root);
}

}  // namespace
