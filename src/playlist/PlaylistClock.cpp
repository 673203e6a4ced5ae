/*
 * Holds the one clock that the process uses, created on first use as the system clock. Current and
 * Use share one mutex, and Current returns its own shared_ptr, so a clock that Use replaces lives
 * on until its last caller lets go.
 */
#include "playlist/PlaylistClock.h"

#include <ctime>
#include <mutex>

#include "base/timeutil.h"

namespace {

class SystemPlaylistClock : public PlaylistClock {
public:
    uint64_t NowMS() override { return GetTimeMS(); }
    TimeOfDay LocalTimeOfDay() override {
        time_t now = time(nullptr);
        struct tm local = {};
        // localtime_r fills this local buffer, so concurrent callers do not share one.
        localtime_r(&now, &local);
        return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
    }
    void SleepMS(uint64_t ms) override { SleepFully(int(ms)); }
};

std::mutex clockLock;

std::shared_ptr<PlaylistClock>& installed() {
    static std::shared_ptr<PlaylistClock> clock = std::make_shared<SystemPlaylistClock>();
    return clock;
}

} // namespace

std::shared_ptr<PlaylistClock> PlaylistClock::Current() {
    std::lock_guard<std::mutex> guard(clockLock);
    return installed();
}

void PlaylistClock::Use(std::shared_ptr<PlaylistClock> clock) {
    std::lock_guard<std::mutex> guard(clockLock);
    installed() = clock ? std::move(clock) : std::make_shared<SystemPlaylistClock>();
}
