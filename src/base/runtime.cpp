#include "base/runtime.h"

#include <glib.h>

#include <algorithm>
#include <deque>
#include <thread>

namespace qv {

namespace detail {
struct TaskState {
    std::stop_source stop;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};
}  // namespace detail

void TaskHandle::abort() const {
    if (state_) state_->stop.request_stop();
}

void TaskHandle::join() const {
    if (!state_) return;
    std::unique_lock lk(state_->m);
    state_->cv.wait(lk, [&] { return state_->done; });
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lk(state_->m);
    return state_->done;
}

namespace {

class Pool {
public:
    void submit(std::function<void()> job) {
        std::unique_lock lk(m_);
        jobs_.push_back(std::move(job));
        // Idle workers that were woken but have not taken their job yet still count as idle, so
        // compare with the queue rather than with zero.
        if (jobs_.size() <= static_cast<size_t>(idle_)) {
            cv_.notify_one();
            return;
        }
        // Everyone is busy: grow rather than queue behind a long wait.
        std::thread([this] { worker(); }).detach();
    }

private:
    void worker() {
        std::unique_lock lk(m_);
        for (;;) {
            ++idle_;
            bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !jobs_.empty(); });
            --idle_;
            if (!got) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int idle_ = 0;
};

Pool& pool() {
    // Never destroyed: detached workers may still use it while the process exits.
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

TaskHandle spawn(std::function<void(std::stop_token)> fn) {
    auto state = std::make_shared<detail::TaskState>();
    pool().submit([state, fn = std::move(fn)]() mutable {
        fn(state->stop.get_token());
        fn = nullptr;  // release captures before waking joiners
        {
            std::lock_guard lk(state->m);
            state->done = true;
        }
        state->cv.notify_all();
    });
    return TaskHandle(state);
}

bool sleep_for(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

void post_to_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool FifoMutex::lock(std::stop_token st) {
    std::unique_lock lk(m_);
    const auto ticket = next_ticket_++;
    if (cv_.wait(lk, st, [&] { return serving_ == ticket; })) return true;
    // Gave up: if our turn came meanwhile pass it on, else have the ticket skipped later.
    if (serving_ == ticket) {
        advance_locked();
    } else {
        abandoned_.push_back(ticket);
    }
    return false;
}

unsigned long long FifoMutex::arrivals() {
    std::lock_guard lk(m_);
    return next_ticket_;
}

void FifoMutex::unlock() {
    std::lock_guard lk(m_);
    advance_locked();
}

void FifoMutex::advance_locked() {
    ++serving_;
    for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
         it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
        abandoned_.erase(it);
        ++serving_;
    }
    cv_.notify_all();
}

}  // namespace qv
