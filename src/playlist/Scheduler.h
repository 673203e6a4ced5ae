#pragma once

#include <json/json.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "playlist/ScheduleEntry.h"

// Starts and stops the player's playlists by the schedule in
// <media>/config/schedule.json, an array of ScheduleEntry objects, read again
// whenever the file changes. Entries earlier in the file win when several are
// due at once. The main loop drives it; the getters may be called from any
// thread.
//
// Every operation that depends on the clock has a form that takes the time,
// which the plain form calls with the current time.
class Scheduler {
public:
    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Reads the schedule file again. Entries that cannot be used are logged
    // and skipped; a file that cannot be read as an array keeps the schedule
    // loaded before, a missing file empties it.
    void ReloadScheduleFile();

    // When the player is idle, starts the first entry whose window holds the
    // time. Only entries that repeat fill their window this way unless
    // `ignoreRepeat` is set: the others play once, from their start time.
    // `skipEntry` (>= 0) is passed over: the entry whose playlist has just
    // ended or been stopped must not start again at once.
    void CheckIfShouldBePlayingNow(int ignoreRepeat = 0, int skipEntry = -1);
    void CheckIfShouldBePlayingAt(time_t now, int ignoreRepeat, int skipEntry);

    // Called on every main-loop pass; does its work once a second: stops the
    // scheduled playlist whose window ended, then starts the entry whose
    // start time came, since the previous second.
    void ScheduleProc();
    void ScheduleProcAt(time_t now);

    struct UpcomingStart {
        int entry;
        std::string playlist;
        time_t when;
    };
    std::optional<UpcomingStart> GetNextStartAt(time_t now);
    // Empty when nothing is scheduled; the time as "YYYY-MM-DD HH:MM:SS".
    std::string GetNextPlaylistName();
    std::string GetNextPlaylistStartStr();
    // For the status document: the scheduled playlist that plays and the
    // next one to start.
    Json::Value GetInfo();
    Json::Value GetInfoAt(time_t now);
    // Every usable entry, as loaded.
    Json::Value GetSchedule();

private:
    std::vector<ScheduleEntry> Entries();
    bool IsPlaying(const ScheduleEntry& entry);
    void StopEndedPlaylist(const std::vector<ScheduleEntry>& entries, WeekTime after, WeekTime until);
    void StartDuePlaylist(const std::vector<ScheduleEntry>& entries, WeekTime after, WeekTime until);

    const std::string path;
    std::mutex lock;
    std::vector<ScheduleEntry> entries;  // under the lock

    // Main thread only: the last second ScheduleProcAt handled.
    time_t lastTime = 0;
    WeekTime lastWeekTime;
};

// The daemon's scheduler, created and deleted by main.
extern Scheduler* scheduler;
