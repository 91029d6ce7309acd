/*
 * Checks the task runtime. spawn runs a function with a stop token and returns a handle that can
 * abort, join and report that it has finished; sleep_for returns false when a stop wakes it.
 * FifoMutex grants its lock in arrival order and skips waiters whose stop token fired.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/runtime.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, AbortWakesASleepingTask) {
    std::atomic<bool> woke_by_stop{false};
    TaskHandle task = spawn([&](std::stop_token st) { woke_by_stop = !sleep_for(st, 3600s); });
    task.abort();
    task.join();
    EXPECT_TRUE(woke_by_stop);
    EXPECT_TRUE(task.finished());
}

TEST(Runtime, ManyBlockedTasksDoNotStarveANewOne) {
    std::stop_source hold;
    std::vector<TaskHandle> blocked;
    // Thirty-two tasks all blocked in sleep_for must not keep a new task from running; hold
    // releases them all together afterwards.
    for (int i = 0; i < 32; ++i) {
        blocked.push_back(spawn([&](std::stop_token) { sleep_for(hold.get_token(), 3600s); }));
    }
    std::atomic<bool> ran{false};
    spawn([&](std::stop_token) { ran = true; }).join();
    EXPECT_TRUE(ran);
    hold.request_stop();
    for (auto& t : blocked) t.join();
}

TEST(FifoMutex, ServesWaitersInOrderAndSkipsOnesThatGaveUp) {
    FifoMutex m;
    std::stop_source never;
    ASSERT_TRUE(m.lock(never.get_token()));
    std::vector<int> order;
    std::mutex order_m;
    std::stop_source quitter;
    auto waiter = [&](int n, std::stop_token st) {
        return spawn([&, n, st](std::stop_token) {
            if (!m.lock(st)) return;
            {
                std::lock_guard lk(order_m);
                order.push_back(n);
            }
            m.unlock();
        });
    };
    // Each waiter starts once the one before it has its place in line.
    auto in_line = [&](unsigned long long n) {
        while (m.arrivals() < n) std::this_thread::yield();
    };
    TaskHandle a = waiter(1, never.get_token());
    // arrivals counts the holder's own lock as 1, so 2 means waiter 1 is queued.
    in_line(2);
    TaskHandle b = waiter(2, quitter.get_token());
    in_line(3);
    TaskHandle c = waiter(3, never.get_token());
    in_line(4);
    // Waiter 2 gives up while queued, so after the unlock the lock passes to 1 and then to 3, and
    // 2 never records.
    quitter.request_stop();
    b.join();
    m.unlock();
    a.join();
    c.join();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace qv
