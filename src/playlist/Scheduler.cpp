/*
 * Starts and stops the player's playlists as the clock passes the schedule's start and end times.
 * ScheduleProc turns the time since the last handled second into an interval, and ScheduleProcAt
 * acts on the ends and then the starts inside it. The CheckIfShouldBePlaying pair is the other way
 * in: it looks at whether a window is open now, not at whether a start was just passed. Readers
 * work on a copy taken by Entries, so the lock is not held while the player is called.
 */
#include "playlist/Scheduler.h"

#include "base/FileMonitor.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "playlist/Player.h"

Scheduler* scheduler = nullptr;

namespace {
// A step of the clock larger than this, or backwards, is a change of the
// clock rather than a main loop that was busy for a while: the starts and
// ends it jumps over are not acted on.
constexpr time_t MAX_CATCH_UP_SECONDS = 300;

const char* const FILE_MONITOR_OWNER = "Scheduler";

std::string formatLocalTime(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// A false result makes both callers go on to the next entry that fits, so a playlist that fails to
// start does not block those after it.
bool startScheduled(const ScheduleEntry& entry) {
    return Player::INSTANCE.StartPlaylist(entry.playlist, 0, entry.repeat, true, entry.index);
}
} // namespace

Scheduler::Scheduler() : path(getVyrMediaDir() + "/config/schedule.json") {
    ReloadScheduleFile();
    // The callback captures this object, so the destructor must remove it with the same owner and
    // path; otherwise a later file change would call into a deleted scheduler.
    FileMonitor::INSTANCE.AddFile(FILE_MONITOR_OWNER, path, [this] { ReloadScheduleFile(); }, true);
}

Scheduler::~Scheduler() {
    FileMonitor::INSTANCE.RemoveFile(FILE_MONITOR_OWNER, path);
}

void Scheduler::ReloadScheduleFile() {
    // The new list is built without the lock, which is taken just for the swap at the end. The
    // early return below leaves the current entries untouched.
    std::vector<ScheduleEntry> loaded;
    if (!FileExists(path)) {
        LogInfo(Loggers::Schedule, "No schedule file %s; nothing is scheduled\n", path.c_str());
    } else {
        Json::Value json;
        if (!LoadJsonFromFile(path, json) || !json.isArray()) {
            LogErr(Loggers::Schedule,
                   "Schedule file %s must hold a JSON array of entries; the schedule loaded before stays\n",
                   path.c_str());
            return;
        }
        for (Json::ArrayIndex i = 0; i < json.size(); i++) {
            std::string error;
            // The index is the position in the file, counting skipped entries: if the second entry
            // is bad, the third still gets index 2. Log messages add 1, so it appears there as
            // entry 3.
            if (std::optional<ScheduleEntry> entry = ScheduleEntry::FromJson(json[i], (int)i, error)) {
                loaded.push_back(*entry);
            } else {
                LogErr(Loggers::Schedule, "Schedule entry %u in %s skipped: %s\n", i + 1, path.c_str(),
                       error.c_str());
            }
        }
        LogInfo(Loggers::Schedule, "Loaded %zu schedule entries from %s\n", loaded.size(), path.c_str());
    }
    std::lock_guard<std::mutex> guard(lock);
    entries = std::move(loaded);
}

std::vector<ScheduleEntry> Scheduler::Entries() {
    std::lock_guard<std::mutex> guard(lock);
    return entries;
}

// A playlist resumed after a restart does not know its entry; its name
// stands for it.
bool Scheduler::IsPlaying(const ScheduleEntry& entry) {
    Player& player = Player::INSTANCE;
    // A playlist that was not started by the schedule does not match, even under the same name, so
    // the end of a window leaves it playing.
    if (!player.IsPlaying() || !player.WasScheduled()) {
        return false;
    }
    int playing = player.GetScheduleEntry();
    return playing == entry.index || (playing < 0 && player.GetPlaylistName() == entry.playlist);
}

void Scheduler::CheckIfShouldBePlayingNow(int ignoreRepeat, int skipEntry) {
    CheckIfShouldBePlayingAt(time(nullptr), ignoreRepeat, skipEntry);
}

void Scheduler::CheckIfShouldBePlayingAt(time_t now, int ignoreRepeat, int skipEntry) {
    if (Player::INSTANCE.IsPlaying()) {
        return;
    }
    WeekTime at = WeekTime::FromTime(now);
    for (const ScheduleEntry& entry : Entries()) {
        // The default skipEntry of -1 skips nothing, because loaded entries are numbered from 0.
        if (!entry.enabled || entry.index == skipEntry || !(entry.repeat || ignoreRepeat) || !entry.IsActiveAt(at)) {
            continue;
        }
        LogInfo(Loggers::Schedule, "Schedule entry %d is within its time: starting playlist '%s'\n",
                entry.index + 1, entry.playlist.c_str());
        if (startScheduled(entry)) {
            return;
        }
    }
}

void Scheduler::ScheduleProc() {
    time_t now = time(nullptr);
    // Further passes within the same second stop here. The test is for a difference, not for a
    // later time, so a clock set back also reaches ScheduleProcAt and is recognised as a jump.
    if (now != lastTime) {
        ScheduleProcAt(now);
    }
}

void Scheduler::ScheduleProcAt(time_t now) {
    WeekTime after = lastWeekTime;
    WeekTime until = WeekTime::FromTime(now);
    time_t step = now - lastTime;
    bool first = lastTime == 0;
    // Both are updated before any return, so an interval that is skipped as a jump is not looked
    // at again on the next pass. They must change together, since one measures the clock and the
    // other local time over the same interval.
    lastTime = now;
    lastWeekTime = until;
    // The first call has no earlier second to compare with and just sets the base.
    if (first || step == 0) {
        return;
    }
    // Local time may move an hour more than the clock when daylight saving
    // starts; when it ends local time goes back, which counts as a jump.
    if (step < 0 || step > MAX_CATCH_UP_SECONDS || after.SecondsUntil(until) > step + 3600) {
        LogInfo(Loggers::Schedule, "The clock moved by %lld seconds; scheduled starts and ends in between are skipped\n",
                (long long)step);
        return;
    }
    std::vector<ScheduleEntry> current = Entries();
    // Ends go first. For a daily entry from 18:00:00 to 17:59:00, one late pass can cover both the
    // end and the next start; in the other order the stop would come last and the new day's start
    // would be lost.
    StopEndedPlaylist(current, after, until);
    StartDuePlaylist(current, after, until);
}

void Scheduler::StopEndedPlaylist(const std::vector<ScheduleEntry>& list, WeekTime after, WeekTime until) {
    for (const ScheduleEntry& entry : list) {
        if (!entry.enabled || !IsPlaying(entry) || !entry.EndsWithin(after, until)) {
            continue;
        }
        LogInfo(Loggers::Schedule, "Schedule entry %d ended: stopping playlist '%s' (%s)\n", entry.index + 1,
                entry.playlist.c_str(), StopTypeName(entry.stopType));
        switch (entry.stopType) {
        case ScheduleStopType::Graceful:
            Player::INSTANCE.StopGracefully(false);
            break;
        case ScheduleStopType::AfterLoop:
            Player::INSTANCE.StopGracefully(true);
            break;
        case ScheduleStopType::Now:
            Player::INSTANCE.StopNow();
            break;
        }
        // One stop is enough for a pass: a resumed playlist is matched by name and could fit
        // several entries.
        return;
    }
}

// A start replaces whatever plays, unless it is this entry's playlist still
// playing (not stopping).
void Scheduler::StartDuePlaylist(const std::vector<ScheduleEntry>& list, WeekTime after, WeekTime until) {
    for (const ScheduleEntry& entry : list) {
        if (!entry.enabled || !entry.StartsWithin(after, until)) {
            continue;
        }
        // Returning here, instead of going on, keeps the order of the file: a later entry due in
        // the same interval must not replace the one already playing. A playlist that is still
        // stopping does not count and is started anew.
        if (IsPlaying(entry) && Player::INSTANCE.GetStatus() == PLAYLIST_PLAYING) {
            return;
        }
        LogInfo(Loggers::Schedule, "Schedule entry %d starts playlist '%s'\n", entry.index + 1,
                entry.playlist.c_str());
        if (startScheduled(entry)) {
            return;
        }
    }
}

std::optional<Scheduler::UpcomingStart> Scheduler::GetNextStartAt(time_t now) {
    WeekTime at = WeekTime::FromTime(now);
    std::optional<UpcomingStart> next;
    int nextDelta = 0;
    for (const ScheduleEntry& entry : Entries()) {
        if (!entry.enabled) {
            continue;
        }
        int delta = entry.SecondsToNextStart(at);
        // The strict comparison lets the earlier entry in the file win a tie, as StartDuePlaylist
        // does. nextDelta means something only once `next` is set.
        if (!next || delta < nextDelta) {
            next = UpcomingStart{entry.index, entry.playlist, now + delta};
            nextDelta = delta;
        }
    }
    return next;
}

std::string Scheduler::GetNextPlaylistName() {
    std::optional<UpcomingStart> next = GetNextStartAt(time(nullptr));
    return next ? next->playlist : "";
}

std::string Scheduler::GetNextPlaylistStartStr() {
    std::optional<UpcomingStart> next = GetNextStartAt(time(nullptr));
    return next ? formatLocalTime(next->when) : "";
}

Json::Value Scheduler::GetInfo() {
    return GetInfoAt(time(nullptr));
}

Json::Value Scheduler::GetInfoAt(time_t now) {
    std::vector<ScheduleEntry> list = Entries();
    Json::Value info(Json::objectValue);
    info["entryCount"] = (int)list.size();
    info["enabled"] = false;
    for (const ScheduleEntry& entry : list) {
        // True as soon as one entry is enabled.
        info["enabled"] = info["enabled"].asBool() || entry.enabled;
        // The first match is kept. The enabled flag is not tested, so an entry disabled while its
        // playlist plays is still reported; with no match the key is absent.
        if (!info.isMember("currentPlaylist") && IsPlaying(entry)) {
            info["currentPlaylist"] = entry.ToJson();
        }
    }
    if (std::optional<UpcomingStart> next = GetNextStartAt(now)) {
        Json::Value upcoming(Json::objectValue);
        upcoming["entry"] = next->entry;
        upcoming["playlist"] = next->playlist;
        upcoming["startTime"] = formatLocalTime(next->when);
        info["nextPlaylist"] = upcoming;
    }
    return info;
}

Json::Value Scheduler::GetSchedule() {
    Json::Value result(Json::arrayValue);
    for (const ScheduleEntry& entry : Entries()) {
        result.append(entry.ToJson());
    }
    return result;
}
