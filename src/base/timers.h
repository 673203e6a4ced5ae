#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Named one-shot and periodic timers. Any thread may add or stop a timer; the
// main loop fires the due ones on the main thread.
class Timers {
public:
    static Timers INSTANCE;

    // Runs `action` once when GetTimeMS() reaches `dueMs`. A timer of the same
    // name is replaced.
    void addTimer(const std::string& name, uint64_t dueMs, std::function<void()> action);
    // Runs `action` every `periodMs` milliseconds, the first time one period
    // from now. A timer of the same name is replaced.
    void addPeriodicTimer(const std::string& name, uint64_t periodMs, std::function<void()> action);
    void stopTimer(const std::string& name);
    void stopPeriodicTimer(const std::string& name) { stopTimer(name); }
    // Queues `work` to run on the next firing, in the order queued.
    void queueWork(std::function<void()> work);

    // Runs the queued work, then fires every timer due at `nowMs`. Actions run without the lock held, so
    // they may add and stop timers themselves.
    void fireTimersInternal(uint64_t nowMs);

    // What the main loop reads before it takes the lock: whether any timer
    // exists, and the earliest due time.
    std::atomic<bool> hasTimers{false};
    std::atomic<uint64_t> nextTimer{UINT64_MAX};

private:
    struct Timer {
        uint64_t dueMs;
        uint64_t periodMs;  // 0: one-shot
        std::function<void()> action;
    };
    void updateNextLocked();

    std::mutex lock;
    std::map<std::string, Timer> timers;
    std::vector<std::function<void()>> queuedWork;
};

// Runs `work` on the main thread: at once when called there, else queued as a
// timer that is due immediately.
void RunOnMainThread(std::function<void()> work);
