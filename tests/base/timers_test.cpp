/*
 * Checks timers by passing chosen times to fireTimersInternal, so no test has to wait for a clock.
 * Due times are tested on local Timers objects, while work handed over by RunOnMainThread goes
 * through the shared Timers::INSTANCE. Those tests must call MarkMainThread first, since the mark
 * decides whether work runs at once or is queued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/timers.h"

namespace {

TEST(Timers, OneShotAndPeriodicFireWhenDue) {
    Timers timers;
    std::vector<std::string> fired;
    timers.addTimer("once", 100, [&] { fired.push_back("once"); });
    timers.addPeriodicTimer("tick", 0, [&] { fired.push_back("tick"); });
    ASSERT_TRUE(timers.hasTimers);

    timers.fireTimersInternal(50);
    EXPECT_TRUE(std::count(fired.begin(), fired.end(), "once") == 0);

    fired.clear();
    // Far past the due times, yet below UINT64_MAX, which nextTimer uses to say that no timer is
    // left.
    timers.fireTimersInternal(UINT64_MAX / 2);
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "once"), 1);
    // One pass fires a periodic timer once, however far the time has jumped.
    EXPECT_EQ(std::count(fired.begin(), fired.end(), "tick"), 1);

    fired.clear();
    timers.fireTimersInternal(UINT64_MAX / 2 + 10);
    EXPECT_EQ(fired, std::vector<std::string>{"tick"}) << "a one-shot timer fires once";

    timers.stopPeriodicTimer("tick");
    EXPECT_FALSE(timers.hasTimers);
    EXPECT_EQ(timers.nextTimer, UINT64_MAX);
}

TEST(Timers, ActionsMayAddAndStopTimers) {
    Timers timers;
    int chained = 0;
    // The action changes the set of timers while it is being fired, adding one and stopping the
    // very timer that is running.
    timers.addTimer("first", 10, [&] {
        timers.addTimer("second", 20, [&] { chained++; });
        timers.stopTimer("first");
    });
    timers.fireTimersInternal(10);
    EXPECT_EQ(timers.nextTimer, 20u);
    timers.fireTimersInternal(20);
    EXPECT_EQ(chained, 1);
}

TEST(Timers, WorkFromOtherThreadsRunsOnTheMainThread) {
    MarkMainThread();
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; j++) {
                RunOnMainThread([&] {
                    EXPECT_TRUE(IsMainThread());
                    ran++;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran, 0);
    // The queued work sits behind the due time in nextTimer; one pass runs all 8 x 50 = 400 calls.
    Timers::INSTANCE.fireTimersInternal(Timers::INSTANCE.nextTimer);
    EXPECT_EQ(ran, 400);

    RunOnMainThread([&] { ran++; });  // on the main thread: at once
    EXPECT_EQ(ran, 401);
}

TEST(Timers, QueuedWorkRunsInTheOrderQueued) {
    MarkMainThread();
    std::vector<int> order;
    std::thread([&] {
        for (int i = 0; i < 25; i++) {
            // i is copied because the work runs after the loop and its thread have ended.
            RunOnMainThread([&order, i] { order.push_back(i); });
        }
    }).join();
    Timers::INSTANCE.fireTimersInternal(0);
    ASSERT_EQ(order.size(), 25u);
    for (int i = 0; i < 25; i++) {
        EXPECT_EQ(order[i], i);
    }
}

} // namespace
