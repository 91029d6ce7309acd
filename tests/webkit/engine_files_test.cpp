// The web engine starts its page and network processes with every descriptor of ours that lacks
// close-on-exec: files the engine itself opened in our process (its random device, its memory
// monitor's files) and whatever we inherited from whoever started us. Such a process must share
// no open file with the program: not when the program starts, not for a preview window, not for
// the page that replaces a killed one, not for a network process the engine starts again by itself
// long after. The real program's pieces run in a real window with the stand-in server; the real
// binary runs with its standard streams closed as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// A sandbox's page, as the stand-in for a preview's server serves it.
void serve_sandbox_page(const testing::Conn& c, const testing::Received&) {
    const std::string page = "<!doctype html><title>sandbox</title><p>a sandbox's page</p>";
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
            std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
}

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

    testing::LoopbackServer sandbox(serve_sandbox_page);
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

// ---- processes the engine starts later, by itself ---------------------------------------------

// The engine's memory monitor opens its files a few seconds after the start, on a thread of its
// own and without close-on-exec, and keeps them open: is the first of them open in this process?
bool monitor_files_open() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec))
        if (fs::read_symlink(e.path(), ec) == "/proc/meminfo") return true;
    return false;
}

// A pipe opened as a library would open one, without close-on-exec, moved to a high descriptor.
// Closed with the test.
struct HighPipe {
    int read = -1, write = -1;
    explicit HighPipe(int at) {
        int p[2];
        if (::pipe(p) != 0) return;
        read = p[0];
        write = ::dup2(p[1], at);
        ::close(p[1]);
    }
    ~HighPipe() {
        ::close(read);
        ::close(write);
    }
};

const char* kListProbe = R"JS((() => ({
  tabs: document.querySelectorAll('[aria-label=Pages] [role=tab]').length,
  rows: [...document.querySelectorAll('.sandbox-names li')].map(li => li.textContent),
}))())JS";

constexpr const char* kLaterPreviewTitle = "engine files later preview";
constexpr std::string_view kNetwork = "WebKitNetworkPr", kPage = "WebKitWebProces";

struct Later {
    fs::path home;
    App* app = nullptr;
    testing::LoopbackServer* sandbox = nullptr;  // serves the preview's page
    size_t sandbox_requests = 0;
    testing::Steps steps{std::chrono::minutes(3)};
    Json page = Json::object();
    bool probing = false;
    std::vector<pid_t> networks, pages;  // the engine's processes before a step
    pid_t preview_page = 0;
    std::optional<HighPipe> late;
    std::vector<std::string> failures;

    std::set<std::string> seen;  // leaks reported already, without their moment

    // Each leak once, at the first moment it was seen.
    void check(const std::string& when) {
        for (auto& leak : engine_leaks(getpid(), when))
            if (seen.insert(leak.substr(when.size())).second) failures.push_back(std::move(leak));
    }
    // A process of `kind` that is not one of `before`, or 0.
    static pid_t new_process(std::string_view kind, const std::vector<pid_t>& before) {
        for (pid_t pid : testing::engine_processes(getpid(), kind))
            if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
        return 0;
    }
    static bool all_gone(std::string_view kind, const std::vector<pid_t>& killed) {
        for (pid_t pid : testing::engine_processes(getpid(), kind))
            if (std::find(killed.begin(), killed.end(), pid) != killed.end()) return false;
        return true;
    }
    bool terminal_opened() const {
        std::istringstream in(testing_host::read_file(home / "requests.log"));
        for (std::string line; std::getline(in, line);) {
            auto e = parse_json_strict(line);
            if (e && e->value("path", "").find("/terminal") != std::string::npos) return true;
        }
        return false;
    }
    WebKitWebView* preview() const {
        GtkWindow* w = testing::window_titled(kLaterPreviewTitle);
        return w ? WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))) : nullptr;
    }
    bool preview_loaded() const {
        auto* view = preview();
        return view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view);
    }
    void kill_all(std::string_view kind, std::vector<pid_t>& killed) {
        killed = testing::engine_processes(getpid(), kind);
        if (killed.empty()) return steps.fail("no " + std::string(kind) + " process found");
        for (pid_t pid : killed) ::kill(pid, SIGKILL);
    }
};

void add_steps(Later& s) {
    s.steps.every_tick = [&s] { testing::probe_page(kListProbe, s.probing, s.page); };
    s.steps.describe = [&s] { return "page " + to_compact(s.page); };
    testing::add_ready_steps(s.steps, s.page, *s.app, s.home);
    s.steps.add("the engine's memory monitor holds its files", {}, monitor_files_open);
    // No view was made since the monitor opened them.
    s.steps.add(
        "the network process is killed before any preview",
        [&s] { s.kill_all(kNetwork, s.networks); },
        [&s] { return Later::all_gone(kNetwork, s.networks); });
    // The page opens a new sandbox's terminal as soon as it lists it.
    s.steps.add(
        "a new sandbox's terminal connects through a network process the engine started again",
        [&s] {
            if (!testing::make_sandbox_directly(*s.app->http, s.home, "box-later"))
                s.steps.fail("no sandbox made");
        },
        [&s] {
            return testing::has_row(s.page, "box-later") && s.terminal_opened() &&
                   Later::new_process(kNetwork, s.networks);
        });
    s.steps.add(
        "a preview has loaded in a page process of its own",
        [&s] {
            s.check("a network process the engine started again");
            s.pages = testing::engine_processes(getpid(), kPage);
            if (auto opened = open_window({"engine-files-later", s.sandbox->url() + "/page",
                                           kLaterPreviewTitle, 500, 400});
                !opened)
                s.steps.fail("preview: " + opened.error());
        },
        [&s] {
            s.preview_page = Later::new_process(kPage, s.pages);
            return s.preview_loaded() && s.preview_page != 0;
        });
    // A file opened after the preview was made, as the monitor's were after the first view.
    s.steps.add(
        "the preview's page reloads through a network process the engine started again",
        [&s] {
            s.check("a preview");
            s.late.emplace(201);
            s.kill_all(kNetwork, s.networks);
            s.sandbox_requests = s.sandbox->received().size();
            webkit_web_view_reload(s.preview());
        },
        [&s] {
            if (!s.preview_loaded()) return false;
            if (s.sandbox->received().size() > s.sandbox_requests)
                return Later::new_process(kNetwork, s.networks) != 0;
            // A reload that reached the dying network process failed: once more.
            webkit_web_view_reload(s.preview());
            return false;
        });
    s.steps.add(
        "the preview's killed page is back in a new page process",
        [&s] {
            s.check("the network process after a file opened later");
            s.pages = testing::engine_processes(getpid(), kPage);
            ::kill(s.preview_page, SIGKILL);
        },
        [&s] {
            return Later::all_gone(kPage, {s.preview_page}) && s.preview_loaded() &&
                   Later::new_process(kPage, s.pages);
        });
    s.steps.add("checked", [&s] { s.check("the preview's page after a crash"); });
}

// The engine starts processes at moments nothing of ours sees: a network process again when a
// page needs one after the last ended (killed, or gone with the session bus), page processes
// again after a crash. Files opened meanwhile, on any thread, reach none of them.
TEST(EngineFiles, ProcessesTheEngineStartsLaterShareNoFileWithTheProgram) {
    HighPipe inherited(200);  // what whoever started the program left open for it
    ASSERT_GE(inherited.write, 0);

    testing::LoopbackServer sandbox(serve_sandbox_page);
    Later s;
    s.sandbox = &sandbox;
    s.home = testing::standin_home("qv-engine-later");

    App app;
    s.app = &app;
    add_steps(s);
    auto ran = testing::run_standin_steps(app, s.home, s.steps, 100);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(s.steps.failure(), "");
    for (const auto& failure : s.failures) ADD_FAILURE() << failure;

    testing::remove_home_of_run(s.home);
}

// ---- the real binary, started with its standard streams closed ------------------------------

// Whoever starts the program may close its standard streams and leave other files open for it:
// the program gets going all the same, its streams are the null device rather than the first
// files it opens, and nothing it inherited reaches the engine's processes.
TEST(EngineFiles, TheProgramWithClosedStandardStreamsReachesItsList) {
    const fs::path home = testing_host::temp_folder("qv-closed");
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
