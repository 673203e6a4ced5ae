/*
 * Keeps named timers in a map and queued work in a list, both behind one mutex. Each change ends
 * by publishing the earliest due time and a has-work flag in two atomics, so the main loop can
 * look at them without locking. A firing pass collects what is due under the lock, then runs it
 * after the lock is released.
 */
#include "base/timers.h"

#include <vector>

#include "base/process.h"
#include "base/timeutil.h"

Timers Timers::INSTANCE;

void Timers::addTimer(const std::string& name, uint64_t dueMs, std::function<void()> action) {
    std::lock_guard<std::mutex> guard(lock);
    timers[name] = Timer{dueMs, 0, std::move(action)};
    updateNextLocked();
}

void Timers::addPeriodicTimer(const std::string& name, uint64_t periodMs, std::function<void()> action) {
    if (periodMs == 0) {
        periodMs = 1;  // a period of 0 would fire on every pass forever
    }
    std::lock_guard<std::mutex> guard(lock);
    timers[name] = Timer{GetTimeMS() + periodMs, periodMs, std::move(action)};
    updateNextLocked();
}

void Timers::stopTimer(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    timers.erase(name);
    updateNextLocked();
}

void Timers::queueWork(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock);
    queuedWork.push_back(std::move(work));
    updateNextLocked();
}

void Timers::fireTimersInternal(uint64_t nowMs) {
    struct Due {
        std::string name;
        std::function<void()> action;
    };
    std::vector<Due> due;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> guard(lock);
        work.swap(queuedWork);
        for (auto it = timers.begin(); it != timers.end();) {
            Timer& t = it->second;
            if (t.dueMs > nowMs) {
                ++it;
                continue;
            }
            if (t.periodMs) {
                // The action is copied because the periodic entry stays in the map; a one-shot
                // entry is erased, so its action is moved out.
                due.push_back({it->first, t.action});
                // Keep the period's phase; after a long stall skip what was missed.
                t.dueMs += t.periodMs;
                // With a period of 100 and a due time of 1000, firing at 1050 gives 1100. Firing
                // at 1350 would give 1100 too, already past, so the next is 1450.
                if (t.dueMs <= nowMs) {
                    t.dueMs = nowMs + t.periodMs;
                }
                ++it;
            } else {
                due.push_back({it->first, std::move(t.action)});
                it = timers.erase(it);
            }
        }
        updateNextLocked();
    }
    // Work queued by these calls lands in the emptied list and waits for the next pass.
    for (auto& w : work) {
        w();
    }
    for (auto& d : due) {
        if (d.action) {
            d.action();
        }
    }
}

void Timers::updateNextLocked() {
    // Queued work has no due time of its own, so 0 marks it as due at once.
    uint64_t next = queuedWork.empty() ? UINT64_MAX : 0;
    for (auto& [name, t] : timers) {
        next = std::min(next, t.dueMs);
    }
    nextTimer.store(next);
    hasTimers.store(!timers.empty() || !queuedWork.empty());
}

void RunOnMainThread(std::function<void()> work) {
    if (IsMainThread()) {
        work();
        return;
    }
    Timers::INSTANCE.queueWork(std::move(work));
}
