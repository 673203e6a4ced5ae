#pragma once

#include <cstdint>
#include <mutex>

#include "playlist/PlaylistEntryBase.h"

// Waits "duration" seconds (fractions allowed), so that a playlist can rest
// between items. The wait can be paused and resumed; its end moves by the
// time it was paused. Times are milliseconds of PlaylistClock::NowMS.
class PlaylistEntryPause : public PlaylistEntryBase {
public:
    PlaylistEntryPause(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntryPause() override;

    int Init(const Json::Value& config) override;
    int StartPlaying() override;
    // Finishes once the end time is reached; 0 before the start and after
    // the end.
    int Process() override;
    int Stop() override;
    void Pause() override;
    bool IsPaused() override;
    void Resume() override;
    void Dump() override;
    // While paused, the times are reported as if the wait went on from now;
    // the entry's own times stay as they are.
    Json::Value GetConfig() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

private:
    struct Times {
        int64_t start = 0;
        int64_t end = 0;
        int64_t finish = 0;
        // Milliseconds left when paused; 0 when not paused.
        int64_t pauseRemaining = 0;
    };
    Times Snapshot() const;
    // The times with the clock read under the same lock, so that the time is
    // never older than the one a pause or resume computed them from.
    Times SnapshotWithTime(int64_t& time) const;
    int64_t DurationMS() const;
    void Finish(int64_t now);

    // Seconds; written only by Init, before the entry is handed to readers.
    float m_duration = 0;
    // Status readers on other threads read the times while the playlist's
    // thread moves them.
    mutable std::mutex m_timesLock;
    Times m_times;
};
