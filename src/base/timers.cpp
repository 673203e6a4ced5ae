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

void Timers::fireTimersInternal(uint64_t nowMs) {
    struct Due {
        std::string name;
        std::function<void()> action;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = timers.begin(); it != timers.end();) {
            Timer& t = it->second;
            if (t.dueMs > nowMs) {
                ++it;
                continue;
            }
            if (t.periodMs) {
                due.push_back({it->first, t.action});
                // Keep the period's phase; after a long stall skip what was missed.
                t.dueMs += t.periodMs;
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
    for (auto& d : due) {
        if (d.action) {
            d.action();
        }
    }
}

void Timers::updateNextLocked() {
    uint64_t next = UINT64_MAX;
    for (auto& [name, t] : timers) {
        next = std::min(next, t.dueMs);
    }
    nextTimer.store(next);
    hasTimers.store(!timers.empty());
}

void RunOnMainThread(std::function<void()> work) {
    if (IsMainThread()) {
        work();
        return;
    }
    // Each queued piece of work needs its own name so none replaces another.
    static std::atomic<uint64_t> counter{0};
    Timers::INSTANCE.addTimer("main-thread-work-" + std::to_string(counter++), 0, std::move(work));
}
