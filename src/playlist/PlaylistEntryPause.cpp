/*
 * Runs a timed wait: a start fixes an end time from the clock and the duration, and each tick
 * compares the clock with that end. A pause stores the time left, and a resume sets the end to the
 * current clock plus that rest. The time fields change under m_timesLock and are read as one copy,
 * so a reader does not mix values from before and after a change. The lock is released before
 * FinishPlay or a base-class method is called.
 */
#include "playlist/PlaylistEntryPause.h"

#include <memory>

#include "base/json.h"
#include "base/log.h"
#include "playlist/PlaylistClock.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("pause", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryPause>(playlist, parent);
});

int64_t now() {
    return (int64_t)PlaylistClock::Current()->NowMS();
}

} // namespace

PlaylistEntryPause::PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(Loggers::Playlist, "PlaylistEntryPause::PlaylistEntryPause()\n");
    m_type = "pause";
}

PlaylistEntryPause::~PlaylistEntryPause() = default;

int PlaylistEntryPause::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryPause::Init()\n");
    try {
        m_duration = (float)jsonDouble(config, "duration", 0);
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::Playlist, "Pause entry: %s\n", e.what());
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_timesLock);
        m_times.end = 0;
        m_times.finish = 0;
        m_times.pauseRemaining = 0;
    }
    return PlaylistEntryBase::Init(config);
}

int64_t PlaylistEntryPause::DurationMS() const {
    // The cast drops any fraction of a millisecond; a duration of 2.5 gives 2500.
    return (int64_t)((double)m_duration * 1000.0);
}

int PlaylistEntryPause::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryPause::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(m_timesLock);
        m_times.pauseRemaining = 0;
        // One clock read serves both fields, so they differ by exactly the duration: at clock
        // 10000 with 2.5 seconds, start is 10000 and end is 12500.
        m_times.start = now();
        m_times.end = m_times.start + DurationMS();
    }
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryPause::Process() {
    if (!m_isStarted || !m_isPlaying || m_isFinished) {
        return 0;
    }
    int64_t time = now();
    // Because the test includes equality, a duration of 0 finishes on the first tick. The
    // finishing tick itself still returns 1.
    if (time >= Snapshot().end) {
        Finish(time);
    }
    return 1;
}

// Shared by the natural end and by Stop. Clearing pauseRemaining keeps an entry that is stopped
// during a pause from still reading as paused.
void PlaylistEntryPause::Finish(int64_t time) {
    {
        std::lock_guard<std::mutex> guard(m_timesLock);
        m_times.finish = time;
        m_times.pauseRemaining = 0;
    }
    FinishPlay();
}

int PlaylistEntryPause::Stop() {
    LogDebug(Loggers::Playlist, "PlaylistEntryPause::Stop()\n");
    Finish(now());
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryPause::Pause() {
    std::lock_guard<std::mutex> guard(m_timesLock);
    // With the end at 12500, a pause at 11000 stores 1500. The end itself stays untouched until
    // Resume.
    m_times.pauseRemaining = m_times.end - now();
}

bool PlaylistEntryPause::IsPaused() {
    return Snapshot().pauseRemaining != 0;
}

void PlaylistEntryPause::Resume() {
    std::lock_guard<std::mutex> guard(m_timesLock);
    // Without this test, resuming an entry that is not paused would move its end to the current
    // time and cut the wait short.
    if (m_times.pauseRemaining == 0) {
        return;
    }
    // With 1500 left, a resume at 20000 moves the end to 21500.
    m_times.end = now() + m_times.pauseRemaining;
    m_times.pauseRemaining = 0;
}

PlaylistEntryPause::Times PlaylistEntryPause::Snapshot() const {
    std::lock_guard<std::mutex> guard(m_timesLock);
    return m_times;
}

PlaylistEntryPause::Times PlaylistEntryPause::SnapshotWithTime(int64_t& time) const {
    std::lock_guard<std::mutex> guard(m_timesLock);
    time = now();
    return m_times;
}

void PlaylistEntryPause::Dump() {
    PlaylistEntryBase::Dump();
    Times times = Snapshot();
    LogDebug(Loggers::Playlist, "Duration:    %f\n", m_duration);
    LogDebug(Loggers::Playlist, "Cur Time:    %lld\n", (long long)now());
    LogDebug(Loggers::Playlist, "Start Time:  %lld\n", (long long)times.start);
    LogDebug(Loggers::Playlist, "End Time:    %lld\n", (long long)times.end);
    LogDebug(Loggers::Playlist, "Finish Time: %lld\n", (long long)times.finish);
}

Json::Value PlaylistEntryPause::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    int64_t time = 0;
    Times times = SnapshotWithTime(time);
    if (times.pauseRemaining != 0) {
        // Only the local copy is changed. With 1500 left of 2500 at clock 15000, the reported end
        // is 16500 and the start 14000, and "remaining" below becomes 1, since whole seconds are
        // cut off.
        times.end = time + times.pauseRemaining;
        times.start = times.end - DurationMS();
    }
    result["duration"] = m_duration;
    result["startTime"] = (Json::UInt64)times.start;
    result["endTime"] = (Json::UInt64)times.end;
    result["finishTime"] = (Json::UInt64)times.finish;
    result["remaining"] = IsPlaying() ? (Json::Int64)((times.end - time) / 1000) : (Json::Int64)0;
    return result;
}

uint64_t PlaylistEntryPause::GetLengthInMS() {
    return (uint64_t)(m_duration * 1000.0f);
}

uint64_t PlaylistEntryPause::GetElapsedMS() {
    if (!IsPlaying()) {
        return 0;
    }
    int64_t time = 0;
    // Start and clock come from one locked read, so a restart on another thread cannot put a newer
    // start beside an older clock value and turn the unsigned result into a huge number.
    const Times times = SnapshotWithTime(time);
    return (uint64_t)(time - times.start);
}
