#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Sequence.h"
#include "playlist/PlaylistEntryBase.h"

// Plays one sequence file ("sequenceName", a file of the media directory's
// sequences folder) through the daemon's sequence engine, and keeps the
// output thread's frames in step with the millisecond clock while it plays.
// Publishes the running sequence's name and length on the event topics
// "playlist/sequence/status" and "playlist/sequence/secondsTotal". A pause
// remembers the frame and closes the file; a resume reopens it there.
//
// Play operations run on the thread that drives the playlist; the status
// operations read the engine's published status snapshot.
class PlaylistEntrySequence : public PlaylistEntryBase {
public:
    PlaylistEntrySequence(Playlist* playlist, PlaylistEntryBase* parent);
    ~PlaylistEntrySequence() override;

    int Init(const Json::Value& config) override;
    // 0 when the start is refused, or when the file cannot be opened or
    // started; the entry then reads as finished and publishes nothing.
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Pause() override;
    bool IsPaused() override;
    void Resume() override;
    void Dump() override;
    Json::Value GetConfig() override;
    Json::Value GetMqttStatus() override;
    uint64_t GetLengthInMS() override;
    uint64_t GetElapsedMS() override;

    // Opens the file in the engine at `frame`, without starting it. 1 on
    // success, 0 (logged) on failure.
    int PreparePlay(int frame);
    // The owner of an entry that follows another clock (media) turns off the
    // steering of the output thread to the millisecond clock.
    void SetAdjustTiming(bool adjust) { m_adjustTiming = adjust; }

private:
    struct Position {
        int elapsedMs;
        int remainingMs;
        int totalMs;
    };
    Position CurrentPosition(const Sequence::StatusSnapshot& status) const;
    static void AddPosition(Json::Value& result, const Position& position);

    void PublishStopped();

    // The clock time (GetTimeMS) at which frame 0 was, or would have been,
    // output.
    int64_t m_startTime = 0;
    bool m_adjustTiming = true;
    std::atomic<bool> m_prepared{false};
    std::atomic<int> m_duration{0};   // ms
    std::atomic<int> m_frameTime{0};  // ms per frame at the last open
    // Written only by Init, before the entry is handed to readers.
    std::string m_sequenceName;
    std::atomic<int> m_pausedFrame{-1};
};
