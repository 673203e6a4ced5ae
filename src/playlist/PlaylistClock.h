#pragma once

#include <cstdint>
#include <memory>

// Where the timed entries (pause, branch, media) read the time: the
// monotonic milliseconds of GetTimeMS and the local time of day, and where
// the media entries sleep out the sync open delay. The daemon uses the
// system's clocks; a test puts in its own, so that waits and time-of-day
// windows follow times it chooses instead of the wall clock.
class PlaylistClock {
public:
    struct TimeOfDay {
        int hour = 0;
        int minute = 0;
        int second = 0;
    };

    virtual ~PlaylistClock() = default;
    virtual uint64_t NowMS() = 0;
    virtual TimeOfDay LocalTimeOfDay() = 0;
    // Sleeps the whole time; a signal does not cut it short.
    virtual void SleepMS(uint64_t ms) = 0;

    // The clock in use; status readers on other threads ask for it too.
    static std::shared_ptr<PlaylistClock> Current();
    // Null puts the system's clocks back.
    static void Use(std::shared_ptr<PlaylistClock> clock);
};
