/*
 * Starts programs and waits for them. spawn_process finds the program on the child's PATH, builds
 * argv and the environment, makes close-on-exec pipes, and starts the child either with
 * posix_spawn or, when it must die with this process, with fork on the one long-lived Launcher
 * thread. It wraps the result in a Child that owns a pidfd. Waits use waitid on the pidfd and poll
 * over it plus a StopFd eventfd, so a stop token can wake them. A Child destroyed before its child
 * was collected hands the pidfd to a detached reaper thread. run_capture ties these together: it
 * drains stdout and stderr, then waits.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/descriptors.h"

// The parent's environment, which child_environment copies before applying the Command's edits.
extern char** environ;

namespace qv {

namespace {

// How long a poll may wait before `deadline` (-1: no deadline), or TimedOut once it has passed.
std::expected<int, std::error_code> poll_timeout(
    const std::optional<std::chrono::steady_clock::time_point>& deadline) {
    // No deadline: poll is given -1 and waits until a descriptor wakes it.
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // A deadline already reached, or less than a whole millisecond away, ends the wait as
    // TimedOut.
    if (left.count() <= 0) return std::unexpected(make_error_code(ProcessErrc::TimedOut));
    // duration_cast truncates, so one millisecond is added: 2.7 ms left becomes 2, then 3, and the
    // poll does not wake just before the deadline only to loop again. The cap keeps the value in
    // int range.
    return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

// Called through syscall(): this C library's header declares them without C linkage for C++.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signalling through the pidfd reaches the process it was opened for, even if that pid number has
// since been reused.
int sys_pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reads errno, so it must be called before any other call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

class ProcessCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "process"; }
    std::string message(int ev) const override {
        switch (static_cast<ProcessErrc>(ev)) {
            case ProcessErrc::TimedOut:
                return "the program did not finish within its time limit";
            case ProcessErrc::Cancelled:
                return "cancelled";
        }
        return "unknown process error";
    }
};

// Setting -1 makes a second call on the same variable do nothing, which lets guards and close_all
// run after earlier closes.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An eventfd that becomes readable when the stop token is stopped, so poll() can wait for a
// child and for a stop at once.
class StopFd {
  public:
    // If the token is already stopped, std::stop_callback runs the lambda inside this constructor,
    // so the eventfd is readable from the start. If eventfd fails, fd_ is -1, the callback writes
    // nothing, and callers poll only their other descriptors.
    explicit StopFd(std::stop_token st)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(std::move(st), [this] {
              uint64_t one = 1;
              // The eventfd only needs to become readable; the result of the write is not needed.
              if (fd_ >= 0) [[maybe_unused]]
                  auto n = ::write(fd_, &one, sizeof one);
          }) {}
    int fd() const { return fd_; }

  private:
    struct Closer {
        int* fd;
        ~Closer() { close_fd(*fd); }
    };
    int fd_;
    // Declared before cb_ so the descriptor is closed only after the callback is unregistered.
    Closer closer_{&fd_};
    std::stop_callback<std::function<void()>> cb_;
};

// Rebuilds the traditional wait-status integer, so the W* macros in ExitStatus can decode it. Exit
// code 3 gives 0x300, so WIFEXITED and WEXITSTATUS give 3. Killed by 9 gives 9. A core dump adds
// the 0x80 bit. Stopped by signal 19 gives 0x137f, and continued gives 0xffff.
ExitStatus status_from_siginfo(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            return {(info.si_status & 0xff) << 8};
        case CLD_KILLED:
            return {info.si_status & 0x7f};
        case CLD_DUMPED:
            return {(info.si_status & 0x7f) | 0x80};
        case CLD_STOPPED:
        case CLD_TRAPPED:
            return {((info.si_status & 0xff) << 8) | 0x7f};
        case CLD_CONTINUED:
            return {0xffff};
    }
    return {0};
}

// Collects the child if it has ended. WNOHANG: a still-running child gives none.
std::expected<std::optional<ExitStatus>, std::error_code> reap(int pidfd, bool block) {
    // Zeroed so that si_pid still reads 0 when WNOHANG finds the child running.
    siginfo_t info{};
    int flags = WEXITED | (block ? 0 : WNOHANG);
    for (;;) {
        // With WEXITED this collects the child, and a collected child cannot be waited on again;
        // that is why Child caches status_.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags) == 0) {
            if (info.si_pid == 0) return std::nullopt;
            return status_from_siginfo(info);
        }
        // Interrupted waits are retried; any other failure is returned with its errno.
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

// A linear search of a small table; numbers not listed, such as real-time signals, give nullptr.
const char* signal_name(int sig) {
    static const std::pair<int, const char*> names[] = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
        {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
        {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
        {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
        {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
        {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
        {SIGSYS, "SIGSYS"},
    };
    for (auto& [n, name] : names)
        if (n == sig) return name;
    return nullptr;
}

// Signal 9 gives "9 (SIGKILL)"; an unnamed number is given alone.
std::string signal_text(int sig) {
    std::string t = std::to_string(sig);
    if (const char* name = signal_name(sig)) t += std::string(" (") + name + ")";
    return t;
}

// stat follows symbolic links; the file must be regular and executable by this process.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Finds `program` in the child's PATH, the way execvp would with the child's environment.
std::expected<std::string, std::error_code> resolve_program(const Command& cmd) {
    // An empty program name fails as ENOENT before any search.
    if (cmd.program.empty())
        return std::unexpected(std::error_code(ENOENT, std::generic_category()));
    // A name containing a slash is used as it stands, with no search and no check here; problems
    // surface from the exec.
    if (cmd.program.find('/') != std::string::npos) return cmd.program;
    // PATH comes from the Command's edits first, then this process's environment, then a fixed
    // default.
    std::string path = cmd.env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    bool seen_unexecutable = false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH entry, as in "a::b" or a trailing colon, means the current directory.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + cmd.program;
        if (is_executable_file(candidate)) return candidate;
        // A file that exists but cannot be run turns the final error into EACCES instead of
        // ENOENT, as execvp reports it.
        if (::access(candidate.c_str(), F_OK) == 0) seen_unexecutable = true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::unexpected(
        std::error_code(seen_unexecutable ? EACCES : ENOENT, std::generic_category()));
}

// Children we stopped caring about are collected here so they never stay zombies.
void hand_to_reaper(int pidfd) {
    // The thread owns the pidfd: it blocks until the child ends, collects it, then closes the
    // descriptor.
    std::thread([pidfd] {
        (void)reap(pidfd, true);
        ::close(pidfd);
    }).detach();
}

}  // namespace

// One instance for the whole process; error_code compares categories by address.
const std::error_category& process_category() {
    static const ProcessCategory category;
    return category;
}

std::error_code make_error_code(ProcessErrc e) { return {static_cast<int>(e), process_category()}; }

// ---- Command ---------------------------------------------------------------------------------

Command& Command::set_env(std::string_view name, std::string value) {
    // Removing earlier edits of the name first leaves at most one entry per name, so the latest
    // call wins.
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
    env.emplace_back(std::string(name), std::move(value));
    return *this;
}

Command& Command::remove_env(std::string_view name) {
    std::erase_if(env, [&](const auto& e) { return e.first == name; });
    // A nullopt entry records a removal: child_environment then drops the inherited variable, and
    // env_value reports it as unset.
    env.emplace_back(std::string(name), std::nullopt);
    return *this;
}

// Searches the edits from the back, so the latest one wins; an edit, even a removal, hides this
// process's environment.
std::optional<std::string> Command::env_value(std::string_view name) const {
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (it->first == name) return it->second;
    std::string key(name);
    if (const char* v = ::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
}

// Inherited entries whose name has an edit are skipped, then each edit that has a value is
// appended. An entry without '=' counts its whole text as its name.
std::vector<std::string> Command::child_environment() const {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        bool edited = false;
        for (const auto& edit : env)
            if (edit.first == name) edited = true;
        if (!edited) out.emplace_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

// ---- ExitStatus ------------------------------------------------------------------------------

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

std::string ExitStatus::text() const {
    if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        std::string t = "signal: " + signal_text(WTERMSIG(raw));
        if (WCOREDUMP(raw)) t += " (core dumped)";
        return t;
    }
    if (WIFSTOPPED(raw)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(raw));
    if (WIFCONTINUED(raw)) return "continued (WIFCONTINUED)";
    // A status none of the macros recognise is shown both as decimal and as hex.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(raw));
    return "unrecognised wait status: " + std::to_string(raw) + " " + hex;
}

// ---- Child -----------------------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

// Destroying this object first closes its pipes and hands any unreaped child to the reaper, before
// it takes over o's descriptors.
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        this->~Child();
        new (this) Child(std::move(o));
    }
    return *this;
}

// A child whose status is known has been collected, so only the pidfd is closed; otherwise the
// reaper collects it, so it never stays a zombie.
Child::~Child() {
    close_pipes();
    if (pidfd_ >= 0) {
        if (status_)
            ::close(pidfd_);
        else
            hand_to_reaper(pidfd_);
    }
    pidfd_ = -1;
    pid_ = -1;
}

void Child::close_pipes() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// Each take_ hands the descriptor to the caller; the Child will not close it after that.
int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

// A cached status is returned first, because the child has already been collected and a second
// waitid on it would fail.
std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (status_) return status_;
    auto r = reap(pidfd_, false);
    if (r && *r) status_ = **r;
    return r;
}

// Each round checks the child, then the stop token, then the deadline, and sleeps in poll until
// the pidfd or the stop eventfd wakes it. A timeout shows up on the next round as TimedOut. The
// child is never killed here on timeout or cancel.
std::expected<ExitStatus, std::error_code> Child::wait(
    std::stop_token st, std::optional<std::chrono::milliseconds> limit) {
    if (status_) return *status_;
    StopFd stop(st);
    auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    for (;;) {
        auto r = try_wait();
        if (!r) return std::unexpected(r.error());
        if (*r) return **r;
        if (st.stop_requested()) return std::unexpected(make_error_code(ProcessErrc::Cancelled));
        auto timeout = poll_timeout(deadline);
        if (!timeout) return std::unexpected(timeout.error());
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        // Without a stop eventfd only the pidfd is polled; a stop is then noticed only after a
        // child exit or the deadline wakes the poll.
        if (::poll(fds, stop.fd() >= 0 ? 2 : 1, *timeout) < 0 && errno != EINTR)
            return std::unexpected(last_error());
    }
}

// Does nothing once the status is known. Otherwise it sends SIGKILL, then blocks until the child
// is collected.
std::expected<void, std::error_code> Child::kill_and_reap() {
    if (status_ || pidfd_ < 0) return {};
    if (sys_pidfd_send_signal(pidfd_, SIGKILL) != 0) {
        // ESRCH: it has ended by itself and waits to be collected.
        if (errno != ESRCH) return std::unexpected(last_error());
    }
    auto r = reap(pidfd_, true);
    if (!r) return std::unexpected(r.error());
    if (*r) status_ = **r;
    return {};
}

// Reports only that the child ended, without collecting it; false means a stop was requested, and
// the child still needs a wait.
std::expected<bool, std::error_code> Child::wait_ended(std::stop_token st) const {
    if (status_) return true;
    StopFd stop(st);
    for (;;) {
        if (st.stop_requested()) return false;
        pollfd fds[2] = {{pidfd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        int n = ::poll(fds, stop.fd() >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // A pidfd becomes readable when its process has ended, and stays so after collection.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return true;
    }
}

// ---- spawning --------------------------------------------------------------------------------

namespace {

// The kernel sends the parent-death signal when the *thread* that forked the child ends, not the
// process. Command tasks run on pool workers that retire when idle, so children that must die
// with us are forked from this one thread, which lives as long as the process.
class Launcher {
  public:
    // It is never deleted, so no destructor can tear down m_, cv_ or jobs_ while the detached
    // thread still uses them at exit.
    static Launcher& get() {
        static Launcher* launcher = new Launcher();  // never destroyed: its thread runs to the end
        return *launcher;
    }
    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        {
            std::lock_guard lk(m_);
            jobs_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    // The job runs outside the lock, so other callers can queue jobs while it forks.
    Launcher() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lk(m_);
                    cv_.wait(lk, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// What the forked child does with one standard stream; everything resolved before the fork.
struct ChildStream {
    Stdio::Kind kind;
    // For Null and Inherit the fd is not used.
    int fd;  // the descriptor to copy for Pipe and Fd
};

// Between fork and exec only async-signal-safe calls. Reports a failure through `report`.
[[noreturn]] void child_after_fork(pid_t parent, int report, const ChildStream (&streams)[3],
                                   const char* cwd, const char* program, char* const* argv,
                                   char* const* envp) {
    // The child's errno goes to the parent through the report pipe, and the child exits with 127.
    auto fail = [report] {
        int e = errno;
        [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
        ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have died before the line above took effect: then nobody would send the
    // signal, and we would run orphaned.
    if (::getppid() != parent) ::_exit(127);
    // Handlers are the parent's (GLib's among them): put every caught signal back to its default
    // before unblocking, the way exec would, and SIGPIPE too.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        // Signal numbers that sigaction refuses are skipped.
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    // The parent blocked every signal before the fork; the child unblocks them only after the
    // handlers are back at their defaults.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int i = 0; i < 3; ++i) {
        int fd = streams[i].fd;
        if (streams[i].kind == Stdio::Kind::Inherit) continue;
        if (streams[i].kind == Stdio::Kind::Null) {
            // /dev/null is opened read-only for stdin and write-only for stdout and stderr.
            fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) fail();
        }
        // When the descriptor already is the target number, dup2 would leave its close-on-exec
        // flag set and the exec would close it, so the flag is cleared instead.
        if (fd == i) {
            if (::fcntl(fd, F_SETFD, 0) != 0) fail();  // keep it across exec
        } else if (::dup2(fd, i) < 0) {
            fail();
        }
    }
    // Closed by the exec; `report` stays open until then.
    set_cloexec_from(3);
    // The chdir comes after the program path was resolved, so a relative path containing a slash
    // is taken from the new directory.
    if (cwd && ::chdir(cwd) != 0) fail();
    ::execve(program, argv, envp);
    // execve returns only on failure.
    fail();
    ::_exit(127);
}

// fork + exec on the launcher thread; the child dies with this program. Returns the pid or the
// error of the child's set-up or exec.
std::expected<pid_t, std::error_code> fork_dying_with_parent(const ChildStream (&streams)[3],
                                                             const char* cwd, const char* program,
                                                             char* const* argv, char* const* envp) {
    // The fork runs on the launcher thread so that the parent-death signal follows a thread that
    // lives as long as the process. The lambda captures by reference, which is safe because run
    // waits for it.
    return Launcher::get().run([&]() -> std::expected<pid_t, std::error_code> {
        int report[2];
        // Close-on-exec makes a successful exec close the child's write end, so the parent's read
        // sees end of file.
        if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_error());
        // No signal handler of ours may run in the child before it has reset them.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        // Taken before the fork so that the child can compare it with getppid.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) child_after_fork(parent, report[1], streams, cwd, program, argv, envp);
        // Saved before the mask restore and the close can change errno.
        const int fork_errno = errno;
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            return std::unexpected(std::error_code(fork_errno, std::generic_category()));
        }
        // Closed by exec (nothing read) or carrying the errno of what failed.
        int child_errno = 0;
        ssize_t n;
        do n = ::read(report[0], &child_errno, sizeof child_errno);
        while (n < 0 && errno == EINTR);
        ::close(report[0]);
        // A whole int means the set-up or exec failed: the child has exited with 127, so it is
        // collected here, and its errno becomes the error.
        if (n == sizeof child_errno) {
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(std::error_code(child_errno, std::generic_category()));
        }
        return pid;
    });
}

}  // namespace

namespace {

// Returns an error number as posix_spawn does, not through errno.
int spawn_with_posix_spawn(pid_t& pid, const std::string& program, const Stdio* const (&streams)[3],
                           const int (&pipes)[3][2],
                           const std::optional<std::filesystem::path>& cwd,
                           const std::vector<char*>& argv, const std::vector<char*>& envp) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind) {
            case Stdio::Kind::Inherit:
                break;
            case Stdio::Kind::Null:
                posix_spawn_file_actions_addopen(&actions, i, "/dev/null",
                                                 i == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Kind::Pipe:
                // pipes[i][1] is the child's end of the pipe.
                posix_spawn_file_actions_adddup2(&actions, pipes[i][1], i);
                break;
            case Stdio::Kind::Fd:
                posix_spawn_file_actions_adddup2(&actions, streams[i]->fd, i);
                break;
        }
    }
    // Nothing above the standard streams reaches the child, whoever opened it and however.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return rc;
    }
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    sigset_t empty, pipe_only;
    sigemptyset(&empty);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The child starts with no signals blocked and SIGPIPE at its default action.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

std::expected<Child, std::error_code> spawn_process(const Command& cmd) {
    auto program = resolve_program(cmd);
    if (!program) return std::unexpected(program.error());

    // These strings own the characters that envp and argv point to, and they live until the spawn
    // is done.
    std::vector<std::string> env_strings = cmd.child_environment();
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings;
    // argv[0] is the name as given, not the resolved path.
    arg_strings.push_back(cmd.program);
    arg_strings.insert(arg_strings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Pipes: [ours, theirs] per stream, all close-on-exec; dup2 in the child clears the flag on
    // the copy it makes.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto close_all = [&] {
        for (auto& p : pipes) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
    for (int i = 0; i < 3; ++i) {
        if (streams[i]->kind != Stdio::Kind::Pipe) continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            auto ec = last_error();
            close_all();
            return std::unexpected(ec);
        }
        // stdin: we write p[1]; stdout/stderr: we read p[0].
        pipes[i][0] = i == 0 ? p[1] : p[0];
        pipes[i][1] = i == 0 ? p[0] : p[1];
    }

    pid_t pid = -1;
    int rc = 0;
    if (cmd.die_with_parent) {
        ChildStream child_streams[3];
        // Pipe streams use the child's end of their pipe; Fd streams use their own descriptor.
        for (int i = 0; i < 3; ++i)
            child_streams[i] = {streams[i]->kind, streams[i]->kind == Stdio::Kind::Pipe
                                                      ? pipes[i][1]
                                                      : streams[i]->fd};
        auto forked = fork_dying_with_parent(child_streams, cmd.cwd ? cmd.cwd->c_str() : nullptr,
                                             program->c_str(), argv.data(), envp.data());
        // The error is always an errno value in the generic category, so its value can stand in
        // for posix_spawn's result.
        if (forked)
            pid = *forked;
        else
            rc = forked.error().value();
    } else {
        rc = spawn_with_posix_spawn(pid, *program, streams, pipes, cmd.cwd, argv, envp);
    }
    // The child's ends are closed in the parent whether or not the spawn worked; otherwise reads
    // on our ends would never see end of file.
    for (auto& p : pipes) close_fd(p[1]);
    if (rc != 0) {
        close_all();
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }

    Child child;
    child.pid_ = pid;
    // The child has not been collected yet, so the pid still names it when the pidfd is opened.
    child.pidfd_ = sys_pidfd_open(pid);
    if (child.pidfd_ < 0) {
        // Without a pidfd we cannot wait safely; collect it the old way in the background.
        auto ec = last_error();
        // The child is already running; without a pidfd it is collected by pid on a detached
        // thread, and the caller only gets the error.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        close_all();
        child.pid_ = -1;
        return std::unexpected(ec);
    }
    ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
    // Streams that are not pipes leave -1 here.
    child.in_ = pipes[0][0];
    child.out_ = pipes[1][0];
    child.err_ = pipes[2][0];
    return child;
}

std::expected<CapturedOutput, std::error_code> run_capture(Command cmd, std::stop_token st,
                                                           CaptureOptions options) {
    // stdout is always captured; stderr is captured unless it was set to Null.
    cmd.out = Stdio::pipe();
    if (cmd.err.kind != Stdio::Kind::Null) cmd.err = Stdio::pipe();
    auto spawned = spawn_process(cmd);
    if (!spawned) return std::unexpected(spawned.error());
    Child child = std::move(*spawned);
    auto deadline = options.limit ? std::optional(std::chrono::steady_clock::now() + *options.limit)
                                  : std::nullopt;

    CapturedOutput result;
    // Taken from the Child so that the Guard closes them on every return.
    int fds[2] = {child.take_stdout(), child.take_stderr()};
    std::string* sinks[2] = {&result.out, &result.err};
    struct Guard {
        int* fds;
        ~Guard() {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
    } guard{fds};
    StopFd stop(st);
    char buf[65536];
    // Runs until both pipes reach end of file. poll ignores descriptors that are -1, so closed
    // pipes and a missing stop eventfd need no special case.
    while (fds[0] >= 0 || fds[1] >= 0) {
        // On an early return the Child is destroyed without being killed; the reaper thread
        // collects it whenever it ends.
        if (st.stop_requested()) return std::unexpected(make_error_code(ProcessErrc::Cancelled));
        auto timeout = poll_timeout(deadline);
        if (!timeout) return std::unexpected(timeout.error());
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(p, 3, *timeout) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i], buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return std::unexpected(last_error());
            }
            if (n == 0) {
                close_fd(fds[i]);
                continue;
            }
            // Output past max_bytes is still read and then dropped, so the child never blocks on a
            // full pipe. With a limit of 100, 90 bytes held and 50 read, 10 are kept.
            size_t room =
                options.max_bytes > sinks[i]->size() ? options.max_bytes - sinks[i]->size() : 0;
            sinks[i]->append(buf, std::min<size_t>(room, static_cast<size_t>(n)));
        }
    }
    // The time still left for the wait is never negative; at 0, wait returns the status if the
    // child has already ended and TimedOut otherwise.
    std::optional<std::chrono::milliseconds> left;
    if (deadline)
        left = std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now()));
    auto status = child.wait(st, left);
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

}  // namespace qv
