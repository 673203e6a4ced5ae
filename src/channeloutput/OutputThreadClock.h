#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// Where the channel output thread reads the time and how it waits for a
// moment to come. The daemon runs on the monotonic clock; a test can put in
// a clock of its own, so that the thread's frame timing, and everything
// steered by it, follows time the test controls.
class OutputThreadClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~OutputThreadClock() = default;

    virtual TimePoint now() = 0;

    // Waits on `wake`, whose mutex `lock` holds, until `deadline` or until
    // `woken` holds after a notify, as condition_variable::wait_until with a
    // predicate does; returns woken().
    virtual bool sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline,
                            const std::function<bool()>& woken) = 0;
};
