// The web engine starts its page and network processes with every descriptor of ours that lacks
// close-on-exec: files the engine itself opened in our process (its random device, its memory
// monitor's files) and whatever we inherited from whoever started us. Such a process must share
// no open file with the program: not when the program starts, not for a preview window, not for
// the page that replaces a killed one. The real program's pieces run in a real window with the
// stand-in server; the real binary runs with its standard streams closed as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../integration/host_support.h"
#include "../integration/proxy_support.h"
#include "app/app.h"
#include "webview/webview.h"
#include "webview/windows.h"
#include "window_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<int> descriptors_of(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.push_back(std::stoi(e.path().filename().string()));
    return fds;
}

// "ino" and "pos" of one descriptor, as /proc shows them; empty when it is gone.
std::string ino_and_pos(pid_t pid, int fd) {
    std::istringstream in(
        testing_host::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
    std::string ino, pos;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ino:")) ino = line;
        if (line.starts_with("pos:")) pos = line;
    }
    return ino.empty() ? std::string() : ino + " " + pos;
}

// The open files that `other` holds from its descriptor 3 up (below are the standard streams it
// is given on purpose) and that are the very same open files as one `owner` holds, not merely
// the same file: "fd N: target" texts. Where the kernel refuses to compare, the same inode at
// the same offset stands in.
std::vector<std::string> files_shared(pid_t owner, pid_t other) {
    const std::vector<int> ours = descriptors_of(owner);
    std::vector<std::string> shared;
    for (int theirs : descriptors_of(other)) {
        if (theirs < 3) continue;
        for (int mine : ours) {
            const long same = ::syscall(SYS_kcmp, owner, other, KCMP_FILE, mine, theirs);
            bool hit = same == 0;
            if (same < 0 && (errno == EPERM || errno == EACCES || errno == ENOSYS)) {
                const std::string a = ino_and_pos(owner, mine);
                hit = !a.empty() && a == ino_and_pos(other, theirs);
            }
            if (!hit) continue;
            std::error_code ec;
            shared.push_back(
                "fd " + std::to_string(theirs) + ": " +
                fs::read_symlink("/proc/" + std::to_string(other) + "/fd/" + std::to_string(theirs),
                                 ec)
                    .string());
            break;
        }
    }
    return shared;
}

// Every engine process under `owner` and the files it shares with it, as failures; none found is
// a failure too.
std::vector<std::string> engine_leaks(pid_t owner, const std::string& when) {
    const auto processes = testing::engine_processes(owner);
    if (processes.empty()) return {when + ": no engine process found"};
    std::vector<std::string> leaks;
    for (pid_t pid : processes) {
        const std::string name = testing_host::read_file("/proc/" + std::to_string(pid) + "/comm");
        for (const auto& file : files_shared(owner, pid))
            leaks.push_back(when + ": " + name.substr(0, name.find('\n')) + " " +
                            std::to_string(pid) + " holds the program's " + file);
    }
    return leaks;
}

// ---- the program's pieces in a real window ---------------------------------------------------

const char* kProbe = R"JS((() => ({
  tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
  before: !!window.__qvBeforeKill,
}))())JS";

constexpr const char* kPreviewTitle = "engine files preview";

struct Script {
    std::string preview_url;
    Json page = Json::object();
    bool probing = false;
    std::vector<std::string> failures;

    // The page shows the server's list, and it is not one marked before a kill.
    bool page_shows_list() {
        testing::probe_page(kProbe, probing, page);
        return page.value("tabs", 0) == 3 && !page.value("before", false);
    }
    void check(const std::string& when) {
        for (auto& leak : engine_leaks(getpid(), when)) failures.push_back(std::move(leak));
    }

    void run() {
        if (!testing::run_loop_until(120s, [&] { return page_shows_list(); }))
            return fail("the page never showed the server's list");
        check("the main view's first page");

        const auto main_processes = testing::web_processes();
        if (auto opened = open_window({"engine-files", preview_url, kPreviewTitle, 500, 400});
            !opened)
            return fail("preview: " + opened.error());
        if (!testing::run_loop_until(60s, [&] {
                GtkWindow* w = testing::window_titled(kPreviewTitle);
                auto* view = w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
                return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) &&
                       testing::web_processes().size() > main_processes.size();
            }))
            return fail("the preview never loaded in a process of its own");
        check("a preview opened");

        bool marked = false;
        evaluate_in_page("window.__qvBeforeKill = true", [&marked](auto) { marked = true; });
        testing::run_loop_until(10s, [&] { return marked; });
        for (pid_t pid : main_processes) ::kill(pid, SIGKILL);
        page = Json::object();
        probing = false;  // a probe the killed page never answers is not waited for
        if (!testing::run_loop_until(120s, [&] { return page_shows_list(); }))
            return fail("the main view's page never came back");
        check("the main view's page came back");
        gtk_main_quit();
    }
    void fail(const std::string& why) {
        failures.push_back(why + " (page " + to_compact(page) + ")");
        gtk_main_quit();
    }
};

TEST(EngineFiles, NoEngineProcessSharesAFileWithTheProgram) {
    // What whoever started the program left open for it: a pipe and the null device.
    int inherited[2];
    ASSERT_EQ(::pipe(inherited), 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);

    testing::LoopbackServer sandbox([](const testing::Conn& c, const testing::Received&) {
        const std::string page = "<!doctype html><title>sandbox</title><p>a sandbox's page</p>";
        c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    });
    Script s;
    s.preview_url = sandbox.url() + "/page";
    const fs::path home = testing::standin_home("qv-engine-files");
    setenv("QUARNVALE_STANDIN_BOOT_DELAY", "0", 1);

    App app;
    auto ran = testing::run_real_app(
        app, 50,
        [](gpointer data) -> gboolean {
            static_cast<Script*>(data)->run();
            return G_SOURCE_REMOVE;
        },
        &s);
    ASSERT_TRUE(ran) << ran.error();
    for (const auto& failure : s.failures) ADD_FAILURE() << failure;

    testing::remove_home_of_run(home);
    ::close(inherited[0]);
    ::close(inherited[1]);
    ::close(null_fd);
}

// ---- the real binary, started with its standard streams closed ------------------------------

// Whoever starts the program may close its standard streams and leave other files open for it:
// the program gets going all the same, its streams are the null device rather than the first
// files it opens, and nothing it inherited reaches the engine's processes.
TEST(EngineFiles, TheProgramWithClosedStandardStreamsReachesItsList) {
    char tmpl[] = "/tmp/qv-closed-XXXXXX";
    const fs::path home = mkdtemp(tmpl);
    testing_host::install_standin(home / ".local/bin/quarnvale");
    const fs::path log = home / "requests.log";
    std::vector<std::string> env = testing_host::program_environment(home);
    for (std::string extra :
         {"QUARNVALE_STANDIN_LOG=" + log.string(), std::string("QUARNVALE_STANDIN_BOOT_DELAY=0")})
        env.push_back(extra);
    constexpr int kInheritedFd = 9;
    int inherited[2];
    ASSERT_EQ(::pipe2(inherited, O_CLOEXEC), 0);

    const pid_t program = testing_host::start_program(home, env, [&inherited] {
        if (::dup2(inherited[1], kInheritedFd) < 0) ::_exit(127);
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
    });
    ASSERT_GE(program, 0);
    ::close(inherited[1]);

    const bool listed =
        testing_host::within(120s, [&] { return testing_host::list_polls(log) >= 2; });
    EXPECT_TRUE(listed) << "the page never polled the list";
    if (listed) {
        for (int fd = 0; fd < 3; ++fd) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(
                          "/proc/" + std::to_string(program) + "/fd/" + std::to_string(fd), ec),
                      "/dev/null")
                << "descriptor " << fd;
        }
        for (const auto& leak : engine_leaks(program, "closed standard streams"))
            ADD_FAILURE() << leak;
    }

    ::kill(program, SIGTERM);
    int status = 0;
    testing_host::within(20s, [&] { return ::waitpid(program, &status, WNOHANG) == program; });
    ::kill(-program, SIGKILL);
    ::waitpid(program, nullptr, WNOHANG);
    ::close(inherited[0]);
    testing_host::remove_home(home);
}

}  // namespace
}  // namespace qv
