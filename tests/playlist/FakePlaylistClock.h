#pragma once

#include <atomic>
#include <memory>

#include "playlist/PlaylistClock.h"

// A playlist clock that stands where the test sets it, in use for as long as
// the object lives.
class FakePlaylistClock {
public:
    FakePlaylistClock() : clock(std::make_shared<Clock>()) { PlaylistClock::Use(clock); }
    ~FakePlaylistClock() { PlaylistClock::Use(nullptr); }
    FakePlaylistClock(const FakePlaylistClock&) = delete;
    FakePlaylistClock& operator=(const FakePlaylistClock&) = delete;

    void SetMS(uint64_t ms) { clock->ms = ms; }
    void SetTimeOfDay(int hour, int minute, int second) { clock->daySecond = hour * 3600 + minute * 60 + second; }

private:
    struct Clock : PlaylistClock {
        uint64_t NowMS() override { return ms; }
        TimeOfDay LocalTimeOfDay() override {
            int s = daySecond;
            return TimeOfDay{s / 3600, s / 60 % 60, s % 60};
        }
        std::atomic<uint64_t> ms{0};
        std::atomic<int> daySecond{0};
    };
    std::shared_ptr<Clock> clock;
};
