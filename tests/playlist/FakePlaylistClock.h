#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "playlist/PlaylistClock.h"

// A playlist clock that stands where the test sets it, in use for as long as
// the object lives. A sleep moves it on by the time slept, at once, and is
// recorded.
class FakePlaylistClock {
public:
    FakePlaylistClock() : clock(std::make_shared<Clock>()) { PlaylistClock::Use(clock); }
    ~FakePlaylistClock() { PlaylistClock::Use(nullptr); }
    FakePlaylistClock(const FakePlaylistClock&) = delete;
    FakePlaylistClock& operator=(const FakePlaylistClock&) = delete;

    void SetMS(uint64_t ms) { clock->ms = ms; }
    void SetTimeOfDay(int hour, int minute, int second) { clock->daySecond = hour * 3600 + minute * 60 + second; }
    uint64_t NowMS() const { return clock->ms; }
    // The sleeps since the last call, in milliseconds.
    std::vector<uint64_t> TakeSleeps() {
        std::lock_guard<std::mutex> guard(clock->sleepsLock);
        return std::exchange(clock->sleeps, {});
    }

private:
    struct Clock : PlaylistClock {
        uint64_t NowMS() override { return ms; }
        TimeOfDay LocalTimeOfDay() override {
            int s = daySecond;
            return TimeOfDay{s / 3600, s / 60 % 60, s % 60};
        }
        void SleepMS(uint64_t slept) override {
            std::lock_guard<std::mutex> guard(sleepsLock);
            sleeps.push_back(slept);
            ms += slept;
        }
        std::atomic<uint64_t> ms{0};
        std::atomic<int> daySecond{0};
        std::mutex sleepsLock;
        std::vector<uint64_t> sleeps;
    };
    std::shared_ptr<Clock> clock;
};
