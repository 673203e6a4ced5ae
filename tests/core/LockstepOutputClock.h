// Virtual time for the channel output thread that moves only when the test
// moves it. Each sleep of the thread lasts until the test brings time to its
// deadline (or something wakes the thread), and the test can wait until the
// thread sleeps again, so the thread's passes and the test's own steps
// interleave the same way on every run, however busy the machine is.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "channeloutput/OutputThreadClock.h"

class LockstepOutputClock : public OutputThreadClock {
public:
    // Time begins well away from zero, like a monotonic clock's.
    static constexpr TimePoint START{std::chrono::hours(1)};

    TimePoint now() override {
        std::lock_guard<std::mutex> guard(lock);
        return current;
    }

    bool sleepUntil(std::unique_lock<std::mutex>& sleeperLock, std::condition_variable& wake, TimePoint deadline,
                    const std::function<bool()>& woken) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            sleeperMutex = sleeperLock.mutex();
            sleeperWake = &wake;
            sleepDeadline = deadline;
            sleeping = true;
            sleepsBegun++;
        }
        changed.notify_all();
        while (!woken() && now() < deadline) {
            wake.wait(sleeperLock);
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            sleeping = false;
        }
        return woken();
    }

    // Sleeps the thread has begun so far.
    uint64_t sleeps() {
        std::lock_guard<std::mutex> guard(lock);
        return sleepsBegun;
    }

    // Waits until the thread sleeps, in a sleep begun after the first
    // `begunBefore` ones, and returns its deadline; nothing when the thread
    // has not slept within 10 s.
    std::optional<TimePoint> awaitSleep(uint64_t begunBefore = 0) {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(10),
                              [&] { return sleeping && sleepsBegun > begunBefore; })) {
            return std::nullopt;
        }
        return sleepDeadline;
    }

    // Moves time on to `to`. A sleep whose deadline that reaches is over from
    // here on, even before the thread has woken from it.
    void advanceTo(TimePoint to) {
        std::mutex* mutex = nullptr;
        std::condition_variable* wake = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            current = to;
            if (sleeping && to >= sleepDeadline) {
                sleeping = false;
            }
            mutex = sleeperMutex;
            wake = sleeperWake;
        }
        if (wake) {
            // Taken so that the sleeper is either waiting or yet to read the
            // time: the notify cannot slip in between.
            { std::lock_guard<std::mutex> sleeper(*mutex); }
            wake->notify_all();
        }
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    TimePoint current = START;
    std::mutex* sleeperMutex = nullptr;
    std::condition_variable* sleeperWake = nullptr;
    TimePoint sleepDeadline;
    bool sleeping = false;
    uint64_t sleepsBegun = 0;
};
