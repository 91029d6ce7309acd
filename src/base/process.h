// Child processes: the one way the program starts other programs.
//
// - The program name is looked up in the PATH the child will receive (after the environment
//   edits), not in ours, so a child whose PATH was replaced finds its tools there.
// - Every pipe and file this module opens is close-on-exec, so a long-running child never holds
//   another child's pipe open.
// - The child gets its three standard streams and nothing else: every other descriptor of ours
//   is closed for it, also one that a library opened without close-on-exec.
// - The child starts with SIGPIPE at its default action and an empty signal mask.
// - Waits go through a pidfd and return early when a std::stop_token is stopped.
// - Nothing is ever killed on drop: dropping a Child leaves the process running; a background
//   reaper collects it when it ends, so no zombie stays behind. Only kill_and_reap() stops one.
//   The one exception is a command marked `die_with_parent`: the kernel kills it when this
//   program ends, however it ends.
//
// All functions are safe from any thread. A Child itself is not shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qv {

// Errors of this module that are not the system's own.
enum class ProcessErrc {
    TimedOut = 1,  // run_capture's time limit passed; the child was left running
    Cancelled,     // the stop token was stopped; the child was left running
};
const std::error_category& process_category();
std::error_code make_error_code(ProcessErrc e);

// Where one standard stream of the child goes.
struct Stdio {
    enum class Kind { Inherit, Null, Pipe, Fd };
    Kind kind = Kind::Inherit;
    int fd = -1;  // for Fd: a descriptor of ours that the child gets a copy of (we keep ownership)

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio pipe() { return {Kind::Pipe, -1}; }
    static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

// A process description that has not been started.
struct Command {
    std::string program;  // a name without "/" is looked up in the child's PATH
    std::vector<std::string> args;
    // Edits to our own environment, applied in order: a value sets the variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in, out, err;
    // The child gets SIGKILL from the kernel when this program ends (exit, crash or SIGKILL), so
    // a server we supervise never outlives us. Costs a fork on a dedicated thread.
    bool die_with_parent = false;

    Command() = default;
    explicit Command(std::string prog) : program(std::move(prog)) {}

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    // Sets (or replaces an earlier edit of) one variable.
    Command& set_env(std::string_view name, std::string value);
    // Makes sure the child does not receive `name`.
    Command& remove_env(std::string_view name);
    // What the child will see for `name`: the edit if there is one, else our own value.
    std::optional<std::string> env_value(std::string_view name) const;
    // The whole environment the child will receive, as NAME=value texts.
    std::vector<std::string> child_environment() const;
};

// How a child ended, as the kernel reported it (a wait status in the classic encoding).
struct ExitStatus {
    int raw = 0;

    bool success() const;
    std::optional<int> code() const;    // exit code of a normal exit
    std::optional<int> signal() const;  // the signal that ended it
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)", ...
    std::string text() const;
};

class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Never kills. An unreaped child is handed to a background reaper.
    ~Child();

    bool valid() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Our ends of the pipes asked for in the Command (-1 otherwise). Close-on-exec.
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }
    // Takes ownership of a pipe end (the caller closes it).
    int take_stdin();
    int take_stdout();
    int take_stderr();

    // Has it ended? Collects it when it has. Never blocks.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    // Waits until it ends (collecting it) or `st` is stopped (ProcessErrc::Cancelled; the child
    // keeps running). An optional limit ends the wait with ProcessErrc::TimedOut.
    std::expected<ExitStatus, std::error_code> wait(
        std::stop_token st, std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Sends SIGKILL through the pidfd (so a reused pid can never be hit) and, when that worked,
    // waits until the process is collected. A child that has ended already is just collected.
    std::expected<void, std::error_code> kill_and_reap();
    // Waits until the process has ended, without collecting it: true when it has ended, false
    // when `st` was stopped first. Unlike the others, safe while another thread calls
    // try_wait() or kill_and_reap() on the same Child (it only polls the pidfd).
    std::expected<bool, std::error_code> wait_ended(std::stop_token st) const;

  private:
    friend std::expected<Child, std::error_code> spawn_process(const Command& cmd);
    void close_pipes();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<ExitStatus> status_;
};

// Starts the command. Fails with the system's error (ENOENT when the program is not found in
// the child's PATH, EACCES when it is found but not executable, ...).
std::expected<Child, std::error_code> spawn_process(const Command& cmd);

struct CapturedOutput {
    ExitStatus status;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
};

struct CaptureOptions {
    // Whole-run limit; none waits as long as the child runs. Reaching it leaves the child running.
    std::optional<std::chrono::milliseconds> limit;
    // Bytes kept per stream; the rest is read and dropped so the child is never blocked.
    size_t max_bytes = size_t(64) << 20;
};

// Runs `cmd` with stdout and stderr as pipes (stdin as the command says; stderr stays the null
// device when the command asks for that), reads both to their
// end concurrently, and waits for it. Errors: the system's (start, read, wait), or
// ProcessErrc::TimedOut / ProcessErrc::Cancelled.
std::expected<CapturedOutput, std::error_code> run_capture(Command cmd, std::stop_token st,
                                                           CaptureOptions options = {});

}  // namespace qv

template <>
struct std::is_error_code_enum<qv::ProcessErrc> : std::true_type {};
