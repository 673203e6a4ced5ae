#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "playlist/Playlist.h"

// The playlist player of the player modes: owns the current playlist and
// drives it from the main loop. Control calls from other threads (HTTP
// workers, commands) are queued to the main thread; the status getters may
// be called from any thread, and GetStatus/IsPlaying never wait, so the
// channel output thread may ask them too.
class Player {
public:
    static Player INSTANCE;

    // Resumes the playlist that a restart passed on (settings resumePlaylist
    // and resumePosition) as a scheduled playlist.
    void Init();
    // One tick of the current playlist.
    void Process();
    // Remote mode's media step: advances the process-wide media output.
    void ProcessMedia();
    // Releases the current playlist; one that still plays is stopped at once.
    void Cleanup();

    // Starts `name` at `position` (0-based over all sections), replacing
    // what plays. `scheduleEntry` is the schedule entry that started it.
    // False, with the reason logged, when the name is not a plain file name
    // or the playlist cannot be loaded or has nothing to play. From another
    // thread the start is queued to the main thread after the name check.
    bool StartPlaylist(const std::string& name, int position = 0, bool repeat = false, bool scheduled = false,
                       int scheduleEntry = -1);
    void StopGracefully(bool afterLoop = false);
    void StopNow();
    void Pause();
    void Resume();

    // A PlaylistStatus value: 0 idle, 1 playing, 2 and 3 stopping
    // gracefully, 4 stopping now, 5 paused.
    int GetStatus() const { return status.load(); }
    bool IsPlaying() const { return GetStatus() != PLAYLIST_IDLE; }
    // Whether the last playlist started was started by the schedule, and by
    // which entry (-1 when not known); kept after the playlist ended.
    bool WasScheduled() const { return scheduled.load(); }
    int GetScheduleEntry() const { return scheduleEntry.load(); }
    // Empty and 0 when no playlist is loaded; the position is 1-based.
    std::string GetPlaylistName() const;
    int GetPosition() const;
    uint64_t GetFileTime() const;
    Json::Value GetConfig() const;
    // Adds "current_playlist" (see Playlist::GetCurrentStatus) to `document`.
    void GetCurrentStatus(Json::Value& document) const;

private:
    struct StartRequest {
        std::string name;
        int position;
        bool repeat;
        bool scheduled;
        int scheduleEntry;
    };

    Player() = default;
    bool Start(const StartRequest& request);
    void Release();
    void PublishStatus();

    mutable std::recursive_mutex lock;
    std::unique_ptr<Playlist> current;
    bool processing = false;  // inside current->Process(), under the lock
    // A start asked for by an entry of the current playlist, which cannot be
    // replaced while its tick runs.
    std::optional<StartRequest> pendingStart;
    std::atomic<int> status{PLAYLIST_IDLE};
    std::atomic<bool> scheduled{false};
    std::atomic<int> scheduleEntry{-1};
};

// The player's current playlist, or null; main thread only. Entries that
// steer the whole show (a branch to another playlist) reach it here.
extern Playlist* playlist;
