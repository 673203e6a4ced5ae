// The worker pool that shares a frame's tasks with the preparing thread:
// every task runs once whatever the number of workers, and the pool can be
// destroyed at any moment without a worker touching it afterwards (which
// AddressSanitizer and ThreadSanitizer would report).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "channeloutput/FrameTaskPool.h"

namespace {

using namespace std::chrono_literals;

TEST(FrameTaskPool, EveryTaskRunsOnceWhateverTheNumberOfWorkers) {
    for (unsigned workers : {0u, 1u, 4u, 16u}) {
        FrameTaskPool pool;
        ASSERT_EQ(pool.start(workers), workers);
        for (size_t count : {size_t(0), size_t(1), size_t(3), size_t(100)}) {
            std::vector<std::atomic<int>> runs(count);
            pool.run(count, [&](size_t i) {
                runs[i].fetch_add(1);
                std::this_thread::sleep_for(10us);
            });
            for (size_t i = 0; i < count; i++) {
                ASSERT_EQ(runs[i].load(), 1) << workers << " workers, task " << i << " of " << count;
            }
        }
    }
}

TEST(FrameTaskPool, WorkersShareTheTasks) {
    FrameTaskPool pool;
    pool.start(4);
    std::atomic<int> together{0};
    std::atomic<int> most{0};
    pool.run(8, [&](size_t) {
        const int now = ++together;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --together;
    });
    EXPECT_GT(most.load(), 1) << "the tasks ran one after another";
}

TEST(FrameTaskPool, StoppedWorkersLeaveAndTheCallerWorksAlone) {
    FrameTaskPool pool;
    pool.start(4);
    pool.stop();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (pool.activeWorkers() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pool.activeWorkers(), 0);
    int ran = 0;
    pool.run(5, [&](size_t) { ran++; });
    EXPECT_EQ(ran, 5);
}

TEST(FrameTaskPool, DestroyedRightAfterStartOrStop) {
    for (int i = 0; i < 50; i++) {
        auto pool = std::make_unique<FrameTaskPool>();
        pool->start(8);
        if (i % 2 == 1) {
            pool->run(16, [](size_t) {});
            pool->stop();
        }
        pool.reset();
    }
}

} // namespace
