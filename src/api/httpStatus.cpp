/*
 * Assembles the daemon's status document. GetCurrentVyrdStatus writes the members common to every
 * mode, then stops in bridge mode, adds playback details in remote mode, or adds the schedule and
 * player details otherwise. The helpers all write into the same document, so their order matters:
 * a later one can replace what an earlier one set. Identity values are read once and reused, while
 * the rest is gathered anew on each call.
 */
#include "api/httpStatus.h"

#include <ctime>
#include <mutex>
#include <string>

#include "ChannelTester.h"
#include "sync/MultiSync.h"
#include "Sensors.h"
#include "Sequence.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/version.h"
#include "base/warnings.h"
#include "e131bridge.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "playlist/Player.h"
#include "playlist/Scheduler.h"

namespace {

// The daemon's own age counts on the monotonic clock from when the program
// was loaded, so that setting the wall clock neither resets nor reverses it.
const uint64_t processStartMS = GetTimeMS();

// What does not change while the daemon runs; read on first use.
struct Identity {
    std::string version = getVyrVersion();
    std::string branch = getVyrBranch();
    std::string platform = getPlatform();
    std::string uuid = getSetting("SystemUUID");
    std::string hostName = getSetting("HostName");
    std::string hostDescription = getSetting("HostDescription");
};

// The local static is built by the first caller, and C++ makes concurrent first callers wait for
// it. A host name or description changed in the settings therefore does not show until the daemon
// restarts.
const Identity& identity() {
    static const Identity kept;
    return kept;
}

const char* statusName(int status) {
    switch (status) {
        case 0: return "idle";
        case 1: return "playing";
        case 2: return "stopping gracefully";
        case 3: return "stopping gracefully after loop";
        case 4: return "stopping now";
        case 5: return "paused";
        default: return "unknown";
    }
}

std::string localTimeText() {
    time_t now = time(nullptr);
    tm local{};
    // localtime_r fills the caller's own struct, so concurrent status requests do not share the
    // static buffer that localtime uses.
    localtime_r(&now, &local);
    char text[64];
    // strftime returns the number of characters written, or 0 when the text does not fit; in that
    // case the result is an empty string.
    size_t length = strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Z %Y", &local);
    return std::string(text, length);
}

void addClock(Json::Value& document) {
    std::string timeFormat = getSetting("TimeFormat");
    std::string fullFormat = timeFormat;
    // Seconds are added by widening the minutes: "%H:%M" becomes "%H:%M:%S". A format without %M
    // stays as it is, and then both time strings are equal.
    replaceAll(fullFormat, "%M", "%M:%S");
    document["time"] = localTimeText();
    document["timeStrFull"] = GetTimeStr(fullFormat);
    document["timeStr"] = GetTimeStr(timeFormat);
    document["dateStr"] = GetDateStr(getSetting("DateFormat"));
}

void addWarnings(Json::Value& document) {
    std::list<VyrWarning> warnings = WarningHolder::GetWarnings();
    if (warnings.empty()) {
        return;
    }
    // Without warnings neither member exists, so readers must allow for their absence. Entry i of
    // both arrays describes the same warning. The first reference stays valid while the second
    // member is inserted because JsonCpp keeps object members in a map.
    Json::Value& messages = document["warnings"] = Json::Value(Json::arrayValue);
    Json::Value& records = document["warningInfo"] = Json::Value(Json::arrayValue);
    for (const VyrWarning& warning : warnings) {
        messages.append(warning.message());
        records.append(warning.toJson());
    }
}

void addMqtt(Json::Value& document) {
    Json::Value state(Json::objectValue);
    state["configured"] = mqtt != nullptr;
    // The null test comes first, so an unconfigured MQTT client reports false without being
    // dereferenced.
    state["connected"] = mqtt != nullptr && mqtt->IsConnected();
    document["MQTT"] = state;
}

std::string afterLastSeparator(const std::string& path) {
    // Both slash styles count: "music/a.mp3" and "music\a.mp3" give "a.mp3". A path without a
    // separator is returned whole, and one that ends in a separator gives an empty string.
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// A remote plays whatever its master sends: report the sequence and media
// that run here.
void addRemotePlayback(Json::Value& document) {
    std::string sequenceName;
    std::string mediaName;
    int elapsed = 0;
    int remaining = 0;
    if (sequence) {
        Sequence::StatusSnapshot playing = sequence->GetStatusSnapshot();
        if (playing.running) {
            sequenceName = playing.filename;
            // Integer division drops the fraction, so 1999 ms is reported as 1 second.
            elapsed = playing.msElapsed / 1000;
            remaining = playing.msRemaining / 1000;
        }
    }
    bool haveMedia = false;
    {
        // The lock covers the null test and the copy of the file name, so the output cannot be
        // swapped between the two by code that holds the same lock.
        std::lock_guard<std::mutex> guard(mediaOutputLock);
        if (mediaOutput) {
            mediaName = mediaOutput->m_mediaFilename;
            haveMedia = true;
        }
    }
    if (haveMedia) {
        // When a sequence and media run together, the media's times replace the sequence's.
        elapsed = mediaOutputStatus.secondsElapsed.load();
        remaining = mediaOutputStatus.secondsRemaining.load();
    }
    // These replace the player's values that GetCurrentVyrdStatus wrote earlier, "testing"
    // included. With nothing running here, the earlier values stand.
    if (!sequenceName.empty() || !mediaName.empty()) {
        document["status"] = 1;
        document["status_name"] = "playing";
    }
    std::string mediaFile = afterLastSeparator(mediaName);
    document["playlist"] = sequenceName;
    document["sequence_filename"] = sequenceName;
    document["media_filename"] = mediaFile;
    document["current_sequence"] = sequenceName;
    document["current_song"] = mediaFile;
    document["seconds_played"] = std::to_string(elapsed);
    document["seconds_elapsed"] = std::to_string(elapsed);
    document["seconds_remaining"] = std::to_string(remaining);
    document["time_elapsed"] = secondsToTime(elapsed);
    document["time_remaining"] = secondsToTime(remaining);
}

void addSchedule(Json::Value& document) {
    // Without a scheduler the player's details are left out too, because the call that adds them
    // is below this return.
    if (!scheduler) {
        return;
    }
    Json::Value next(Json::objectValue);
    next["playlist"] = scheduler->GetNextPlaylistName();
    next["start_time"] = scheduler->GetNextPlaylistStartStr();
    document["next_playlist"] = next;
    Player::INSTANCE.GetCurrentStatus(document);
    document["scheduler"] = scheduler->GetInfo();
}

} // namespace

// Each remainder feeds the next smaller unit. For 93784 seconds: 1 day leaves 7384, 2 hours leave
// 184, and 3 minutes leave 4 seconds. The text uses these whole numbers, but uptimeDays,
// uptimeHours and uptimeMinutes keep the fraction of their unit, here about 1.085, 2.051 and
// 3.067.
void SetUptimeMembers(Json::Value& document, int64_t totalSeconds) {
    int64_t secondsInDay = totalSeconds % 86400;
    int64_t secondsInHour = secondsInDay % 3600;
    int64_t seconds = secondsInHour % 60;
    int64_t days = totalSeconds / 86400;
    int64_t hours = secondsInDay / 3600;
    int64_t minutes = secondsInHour / 60;
    document["uptime"] = secondsToTime(static_cast<int>(totalSeconds));
    document["uptimeTotalSeconds"] = static_cast<Json::Int64>(totalSeconds);
    document["uptimeSeconds"] = static_cast<int>(seconds);
    document["uptimeDays"] = static_cast<double>(totalSeconds) / 86400;
    document["uptimeMinutes"] = static_cast<double>(secondsInHour) / 60;
    document["uptimeHours"] = static_cast<double>(secondsInDay) / 3600;
    document["uptimeStr"] = std::to_string(days) + " days, " + std::to_string(hours) + " hours, " +
                            std::to_string(minutes) + " minutes, " + std::to_string(seconds) + " seconds";
}

void GetCurrentVyrdStatus(Json::Value& document) {
    const Identity& kept = identity();
    const int mode = getVyrmode();
    // Read once, so that the number and the name derived from it below agree even if the player
    // changes state meanwhile.
    const int status = Player::INSTANCE.GetStatus();

    document["vyrd"] = "running";
    document["version"] = kept.version;
    document["branch"] = kept.branch;
    document["platform"] = kept.platform;
    document["uuid"] = kept.uuid;
    document["host_name"] = kept.hostName;
    document["host_description"] = kept.hostDescription;
    document["mode"] = mode;
    document["mode_name"] = modeToString(mode);
    document["status"] = status;
    document["bridging"] = HasBridgeData();
    document["multisync"] = MultiSync::INSTANCE.sendingSync();
    document["powerBad"] = false;
    // A running channel test hides the player's state in the name alone; "status" still carries
    // the player's number.
    document["status_name"] = ChannelTester::INSTANCE.Testing() ? "testing" : statusName(status);
    document["volume"] = getVolume();
    addClock(document);
    SetUptimeMembers(document, static_cast<int64_t>((GetTimeMS() - processStartMS) / 1000));
    Sensors::INSTANCE.reportSensors(document);
    addWarnings(document);

    if (mode == BRIDGE_MODE) {
        return;
    }
    addMqtt(document);
    if (mode == REMOTE_MODE) {
        addRemotePlayback(document);
    } else {
        addSchedule(document);
    }
}
