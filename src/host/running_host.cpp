#include "host/running_host.h"

namespace qv {

RunningHost::~RunningHost() {
    if (!watcher_.valid()) return;
    watcher_.abort();
    watcher_.join();
}

std::expected<std::optional<ExitStatus>, std::error_code> RunningHost::try_wait() {
    std::lock_guard lk(m_);
    return child_.try_wait();
}

void RunningHost::watch(std::function<void(ExitStatus)> on_exit) {
    std::lock_guard lk(m_);
    if (stopping_) return;
    on_exit_ = std::move(on_exit);
    if (watcher_.valid()) return;
    // The task only polls the pidfd; collecting the status takes the lock, so it never races a
    // stop(). It holds `this` by pointer: the destructor and stop() end it first.
    watcher_ = spawn([this](std::stop_token st) {
        auto ended = child_.wait_ended(st);
        if (!ended || !*ended) return;
        std::optional<ExitStatus> status;
        std::function<void(ExitStatus)> on_exit;
        {
            std::lock_guard lk(m_);
            if (stopping_) return;
            auto r = child_.try_wait();
            if (r && *r) status = **r;
            on_exit = on_exit_;
        }
        if (status && on_exit) on_exit(*status);
    });
}

void RunningHost::stop() {
    TaskHandle watcher;
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        watcher = watcher_;
    }
    if (watcher.valid()) {
        watcher.abort();
        // A report already under way finishes first, so nothing reports after stop() returns.
        watcher.join();
    }
    std::lock_guard lk(m_);
    (void)child_.kill_and_reap();
}

}  // namespace qv
