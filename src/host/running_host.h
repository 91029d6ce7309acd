#pragma once

#include <functional>
#include <mutex>

#include "base/process.h"
#include "base/runtime.h"

namespace qv {

// The `quarnvale up` child process this application started (on native the server itself, on
// lima `limactl`, on wsl `wsl.exe`). Its stdin is the null device and its output goes to the log
// file, so it holds no pipes of ours. It is started to die with this program, and it is shared:
// the start that waits for it, the watcher that reports its end and the exit that stops it each
// hold it. All functions are safe from any thread.
class RunningHost {
  public:
    explicit RunningHost(Child child) : child_(std::move(child)) {}
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;
    ~RunningHost();  // ends the watcher; never kills

    pid_t pid() const { return child_.pid(); }

    // Has it ended? Collects it when it has. Never blocks.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

    // Calls `on_exit` once, on a task, when the process ends by itself (not through stop()). A
    // later call's `on_exit` replaces the earlier one: the page that started last is told.
    void watch(std::function<void(ExitStatus)> on_exit);

    // Kills and collects it (a process that ended already is just collected). The watcher, if
    // any, reports nothing. Blocks until done; calling it again does nothing more.
    void stop();

  private:
    std::mutex m_;
    Child child_;
    bool stopping_ = false;
    std::function<void(ExitStatus)> on_exit_;
    TaskHandle watcher_;
};

}  // namespace qv
