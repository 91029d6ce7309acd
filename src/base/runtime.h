// Task runtime: worker threads for command tasks, cooperative cancellation, and the one path
// by which other threads hand work to the main (GTK) thread.
//
// Every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace qv {

namespace detail {
struct TaskState;
}

// Handle of a spawned task. Copies refer to the same task. Dropping the handle neither stops
// nor detaches anything: the task runs to its end.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

    // Requests cancellation; every interruptible wait of the task returns at once.
    void abort() const;
    // Blocks until the task's function has returned.
    void join() const;
    bool finished() const;
    bool valid() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

// Runs `fn` on a worker. The pool grows when every worker is busy, so a task that waits for a
// long time never starves the others; idle workers leave after a while.
TaskHandle spawn(std::function<void(std::stop_token)> fn);

// Sleeps for `d` unless `st` is stopped first. Returns false when woken by a stop.
bool sleep_for(std::stop_token st, std::chrono::milliseconds d);

// Runs `fn` on the main thread's GLib main context (at once when called from it while it is
// being iterated, else from its next iteration).
void post_to_main(std::function<void()> fn);

// A mutex whose waiters are served in arrival order and whose wait can be cancelled. Used where a
// lock is held across long waits (the start of the server).
class FifoMutex {
public:
    // Returns false (without the lock) when `st` is stopped while waiting.
    bool lock(std::stop_token st);
    void unlock();
    // How many lock calls have taken their place in line so far; lets a test line waiters up.
    unsigned long long arrivals();

private:
    void advance_locked();

    std::mutex m_;
    std::condition_variable_any cv_;
    unsigned long long next_ticket_ = 0;
    unsigned long long serving_ = 0;
    // tickets whose waiter gave up; skipped when their turn comes
    std::vector<unsigned long long> abandoned_;
};

// RAII holder for FifoMutex.
class FifoLock {
public:
    FifoLock(FifoMutex& m, std::stop_token st) : m_(m), owns_(m.lock(std::move(st))) {}
    ~FifoLock() {
        if (owns_) m_.unlock();
    }
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;
    bool owns_lock() const { return owns_; }

private:
    FifoMutex& m_;
    bool owns_;
};

}  // namespace qv
