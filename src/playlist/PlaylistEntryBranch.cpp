/*
 * Chooses where the playlist goes next by testing the time of day, the loop number or an MQTT
 * message. Init reads the test and two targets, one for true and one for false. The first Process
 * after a start runs the test, and SetNext copies the chosen target into m_next, which the GetNext
 * methods hand out; the entry then finishes at once. A target that names a playlist is also queued
 * with the player. The getters therefore describe the latest decision and are meant to be read
 * after Process.
 */
#include "playlist/PlaylistEntryBranch.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "mqtt.h"
#include "playlist/Player.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistClock.h"
#include "playlist/PlaylistEntryFactory.h"

namespace {

const PlaylistEntryRegistration registration("branch", [](Playlist* playlist, PlaylistEntryBase* parent) {
    return std::make_unique<PlaylistEntryBranch>(playlist, parent);
});

// Digits as far as they go; no digits read as 0.
int leadingNumber(const std::string& text) {
    return (int)std::strtol(text.c_str(), nullptr, 10);
}

// An unknown or misspelt type becomes INDEX, so ReadTarget also lowers its item by one.
int targetType(const std::string& text) {
    if (text == "None") {
        return PlaylistEntryBranch::NONE;
    }
    if (text == "Offset") {
        return PlaylistEntryBranch::OFFSET;
    }
    if (text == "Playlist") {
        return PlaylistEntryBranch::PLAYLIST;
    }
    // "Index", and whatever else was written.
    return PlaylistEntryBranch::INDEX;
}

// Logs a key of the wrong type, which then keeps its default: a branch that
// cannot be read still lets the playlist go on.
template <typename Read>
void readKey(const char* key, Read read) {
    // The callers' lambdas assign only after the JSON read has returned, so a throw leaves the
    // field as it was.
    try {
        read();
    } catch (const JsonTypeError& e) {
        LogWarn(Loggers::Playlist, "Branch entry: %s; \"%s\" keeps its default\n", e.what(), key);
    }
}

} // namespace

std::string PlaylistEntryBranch::WindowTime::Text() const {
    // The text from the JSON wins. Without it the numbers are formatted, so 7, 5 and 0 give
    // "07:05:00", eight characters that fill the buffer together with the terminator.
    if (!text.empty()) {
        return text;
    }
    char formatted[9];
    snprintf(formatted, sizeof(formatted), "%02d:%02d:%02d", hour, minute, second);
    return formatted;
}

PlaylistEntryBranch::PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    m_type = "branch";
}

PlaylistEntryBranch::~PlaylistEntryBranch() = default;

// The prefix selects the side: "true" reads trueNextBranchType, trueNextSection, trueNextItem and
// trueBranchPlaylist. The type has to be read before the item, because it decides how the item is
// counted.
void PlaylistEntryBranch::ReadTarget(const Json::Value& config, const char* prefix, Target& target) {
    std::string typeKey = std::string(prefix) + "NextBranchType";
    std::string sectionKey = std::string(prefix) + "NextSection";
    std::string itemKey = std::string(prefix) + "NextItem";
    std::string playlistKey = std::string(prefix) + "BranchPlaylist";
    readKey(typeKey.c_str(), [&] {
        // Without this test a missing key would read as empty text, which targetType turns into
        // INDEX, and the target's default type would be lost.
        if (config.isMember(typeKey)) {
            target.type = targetType(jsonString(config, typeKey.c_str(), ""));
        }
    });
    readKey(sectionKey.c_str(), [&] { target.section = jsonString(config, sectionKey.c_str(), ""); });
    readKey(itemKey.c_str(), [&] {
        const Json::Value& item = config[itemKey];
        // An item written as text is read up to its first non-digit, so "3" and "3rd" both give 3.
        if (item.isString()) {
            target.item = leadingNumber(item.asString());
        } else {
            target.item = jsonInt(config, itemKey.c_str(), 0);
        }
    });
    // Items are counted from 1 in the JSON.
    if (target.type == INDEX) {
        target.item--;
    }
    readKey(playlistKey.c_str(), [&] { target.playlist = jsonString(config, playlistKey.c_str(), ""); });
}

// "hours:minutes:seconds"; parts that are missing count as 0.
void PlaylistEntryBranch::ReadTime(const Json::Value& config, const char* key, WindowTime& time) {
    readKey(key, [&] { time.text = jsonString(config, key, ""); });
    // With no text the numbers keep their defaults, whereas a written time sets all three fields.
    if (time.text.empty()) {
        return;
    }
    std::vector<std::string> parts = split(time.text, ':');
    int* fields[] = {&time.hour, &time.minute, &time.second};
    // "06:30" gives 6, 30 and 0; parts after the third are ignored.
    for (size_t i = 0; i < 3; i++) {
        *fields[i] = i < parts.size() ? leadingNumber(parts[i]) : 0;
    }
}

void PlaylistEntryBranch::ReadWindowOverrides(const Json::Value& config) {
    // A missing key reads as null here, which is not an object, so the times stay as ReadTime left
    // them.
    const Json::Value& info = config["compInfo"];
    if (!info.isObject()) {
        return;
    }
    struct Override {
        const char* key;
        int* field;
    } overrides[] = {
        {"startHour", &m_start.hour}, {"startMinute", &m_start.minute}, {"startSecond", &m_start.second},
        {"endHour", &m_end.hour},     {"endMinute", &m_end.minute},     {"endSecond", &m_end.second},
    };
    for (const Override& o : overrides) {
        // The current value is the default, so a key that is absent changes nothing. A start of
        // "06:30:00" with a startHour of 7 becomes 7, 30, 0.
        readKey(o.key, [&] { *o.field = jsonInt(info, o.key, *o.field); });
    }
}

int PlaylistEntryBranch::Init(const Json::Value& config) {
    LogDebug(Loggers::Playlist, "PlaylistEntryBranch::Init()\n");
    // The key lookups below need an object. Other JSON goes straight to the base, which accepts
    // it, and the branch keeps its defaults.
    if (!config.isObject()) {
        return PlaylistEntryBase::Init(config);
    }
    ReadTarget(config, "true", m_true);
    ReadTarget(config, "false", m_false);
    readKey("branchType", [&] {
        // "branchTest" is consulted only when "branchType" is absent; an empty "branchType" still
        // takes precedence.
        m_branchTest = config.isMember("branchType") ? jsonString(config, "branchType", "")
                                                     : jsonString(config, "branchTest", "");
    });
    ReadTime(config, "startTime", m_start);
    ReadTime(config, "endTime", m_end);
    // With both defaults of 1 the loop test is true on any pass, since the remainder of a division
    // by 1 is 0.
    readKey("iterationStart", [&] { m_iterationStart = jsonInt(config, "iterationStart", 1); });
    readKey("iterationCount", [&] { m_iterationCount = jsonInt(config, "iterationCount", 1); });
    readKey("mqttTopic", [&] { m_mqttTopic = jsonString(config, "mqttTopic", ""); });
    readKey("mqttMessage", [&] { m_mqttMessage = jsonString(config, "mqttMessage", ""); });
    // Has to follow the two ReadTime calls, which would otherwise overwrite the overrides.
    if (m_branchTest == "Time") {
        ReadWindowOverrides(config);
    }
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryBranch::StartPlaying() {
    LogDebug(Loggers::Playlist, "PlaylistEntryBranch::StartPlaying()\n");
    // A refused start makes no decision, so m_next keeps what it held before.
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    PlaylistEntryBase::StartPlaying();
    return 1;
}

// The test runs here and not at the start, so it sees the time, loop count and messages of the
// tick. An unrecognised test name counts as false. FinishPlay comes last, so that the new target
// is in place once the entry reads as finished.
int PlaylistEntryBranch::Process() {
    if (m_branchTest == "Time") {
        SetNext(TestTime());
    } else if (m_branchTest == "Loop") {
        SetNext(TestLoop());
    } else if (m_branchTest == "MQTT") {
        SetNext(TestMqtt());
    } else {
        SetNext(false);
    }
    FinishPlay();
    return 1;
}

// Start inclusive, end exclusive, no wrap past midnight.
bool PlaylistEntryBranch::TestTime() {
    PlaylistClock::TimeOfDay now = PlaylistClock::Current()->LocalTimeOfDay();
    int nowInHour = now.minute * 60 + now.second;
    bool result;
    // A negative day second for the start selects a window that recurs hourly and compares minutes
    // and seconds alone. With hour seconds of 900 and 1800, 14:20:05 is 1205 and inside, while
    // 14:30:00 is 1800 and outside.
    if (m_start.DaySecond() < 0) {
        result = m_start.HourSecond() <= nowInHour && nowInHour < m_end.HourSecond();
    } else {
        int nowInDay = now.hour * 3600 + nowInHour;
        // A negative end leaves the window open until midnight. At 14:20:05 the day second is
        // 50400 + 1205 = 51605. A start of 79200 with an end of 21600 matches at no time of day.
        result = nowInDay >= m_start.DaySecond() && (m_end.DaySecond() < 0 || nowInDay < m_end.DaySecond());
    }
    LogDebug(Loggers::Playlist,
             "Now: %02d:%02d:%02d, Start: %02d:%02d:%02d, End: %02d:%02d:%02d, NS: %s, NI: %d\n", now.hour,
             now.minute, now.second, m_start.hour, m_start.minute, m_start.second, m_end.hour, m_end.minute,
             m_end.second, (result ? m_true : m_false).section.c_str(), (result ? m_true : m_false).item);
    return result;
}

// The first pass through the playlist is loop 1.
bool PlaylistEntryBranch::TestLoop() {
    // GetLoopCount gives completed passes, hence the added 1. Without a parent playlist the loop
    // is always 1.
    int loop = (m_parentPlaylist ? m_parentPlaylist->GetLoopCount() : 0) + 1;
    LogDebug(Loggers::Playlist, "Current Loop is %d, we want every %d iteration(s) starting at %d\n", loop,
             m_iterationCount, m_iterationStart);
    // The remainder test alone would accept some earlier loops: for loop 1, start 4 and count 3,
    // -3 % 3 is 0.
    if (loop < m_iterationStart) {
        return false;
    }
    // A count of 0 means one match, at the start loop itself, and must not reach the division
    // below.
    if (m_iterationCount == 0) {
        return loop == m_iterationStart;
    }
    // With start 2 and count 3, loops 2, 5 and 8 match, while loop 4 leaves a remainder of 2 and
    // does not.
    return (loop - m_iterationStart) % m_iterationCount == 0;
}

bool PlaylistEntryBranch::TestMqtt() {
    // Without an mqtt object the test is false, so the false target is taken.
    return mqtt && mqtt->CacheCheckMessage(m_mqttTopic, m_mqttMessage);
}

void PlaylistEntryBranch::SetNext(bool result) {
    const Target& target = result ? m_true : m_false;
    {
        // The lock covers just the copy. It is released before InsertPlaylistAsNext, so the
        // getters do not wait for that call.
        std::lock_guard<std::mutex> guard(m_nextLock);
        m_next = target;
    }
    // A PLAYLIST target without a name queues nothing, although m_next still reports its type.
    if (target.type != PLAYLIST || target.playlist.empty()) {
        return;
    }
    // A branch inside a nested playlist steers the whole show.
    if (!playlist) {
        LogWarn(Loggers::Playlist, "Branch to playlist '%s': no playlist is playing to continue with it\n",
                target.playlist.c_str());
        return;
    }
    // The new playlist starts at its beginning, and -1 leaves the repeat setting as it is.
    playlist->InsertPlaylistAsNext(target.playlist, 0, -1);
}

// The four getters lock separately, so their answers surely belong to one decision only if no
// Process runs between the calls.
int PlaylistEntryBranch::GetNextBranchType() {
    std::lock_guard<std::mutex> guard(m_nextLock);
    return m_next.type;
}

std::string PlaylistEntryBranch::GetNextSection() {
    std::lock_guard<std::mutex> guard(m_nextLock);
    return m_next.section;
}

int PlaylistEntryBranch::GetNextItem() {
    std::lock_guard<std::mutex> guard(m_nextLock);
    return m_next.item;
}

std::string PlaylistEntryBranch::GetNextData() {
    std::lock_guard<std::mutex> guard(m_nextLock);
    return m_next.playlist;
}

Json::Value PlaylistEntryBranch::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    // The test is reported under "branchTest" even when it was read from "branchType"; the base
    // result still holds the original key too.
    result["branchTest"] = m_branchTest;
    result["startTime"] = m_start.Text();
    result["endTime"] = m_end.Text();
    return result;
}

// The labels of both sides are padded to one width ("True Next Section ").
void PlaylistEntryBranch::DumpTarget(const char* which, const Target& target) {
    std::string side = which;
    switch (target.type) {
    case INDEX:
        LogDebug(Loggers::Playlist, "%-18s: %s\n", (side + " Next Section").c_str(), target.section.c_str());
        LogDebug(Loggers::Playlist, "%-18s: %d\n", (side + " Next Item").c_str(), target.item);
        break;
    case OFFSET:
        LogDebug(Loggers::Playlist, "%-18s: %d\n", (side + " Item Offset").c_str(), target.item);
        break;
    case PLAYLIST:
        LogDebug(Loggers::Playlist, "%-18s: %s\n", (side + " Branch PList").c_str(), target.playlist.c_str());
        break;
    default:
        LogDebug(Loggers::Playlist, "ERROR Unknown %s branch type: %d\n", which, target.type);
        break;
    }
}

void PlaylistEntryBranch::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(Loggers::Playlist, "Branch Test       : %s\n", m_branchTest.c_str());
    if (m_branchTest == "Time") {
        // Shows the text as written, which may be empty, unlike GetConfig, which formats the
        // numbers in that case. The day and hour seconds further down are the values TestTime
        // compares.
        LogDebug(Loggers::Playlist, "Start Time        : %s\n", m_start.text.c_str());
        LogDebug(Loggers::Playlist, "End Time          : %s\n", m_end.text.c_str());
        LogDebug(Loggers::Playlist, "Start Hour        : %d\n", m_start.hour);
        LogDebug(Loggers::Playlist, "Start Minute      : %d\n", m_start.minute);
        LogDebug(Loggers::Playlist, "Start Second      : %d\n", m_start.second);
        LogDebug(Loggers::Playlist, "Start Day Second  : %d\n", m_start.DaySecond());
        LogDebug(Loggers::Playlist, "Start Hour Second : %d\n", m_start.HourSecond());
        LogDebug(Loggers::Playlist, "End Hour          : %d\n", m_end.hour);
        LogDebug(Loggers::Playlist, "End Minute        : %d\n", m_end.minute);
        LogDebug(Loggers::Playlist, "End Second        : %d\n", m_end.second);
        LogDebug(Loggers::Playlist, "End Day Second    : %d\n", m_end.DaySecond());
        LogDebug(Loggers::Playlist, "End Hour Second   : %d\n", m_end.HourSecond());
    } else if (m_branchTest == "Loop") {
        LogDebug(Loggers::Playlist, "Iteration Start   : %d\n", m_iterationStart);
        LogDebug(Loggers::Playlist, "Iteration Count   : %d\n", m_iterationCount);
    } else if (m_branchTest == "MQTT") {
        LogDebug(Loggers::Playlist, "MQTT Topic        : %s\n", m_mqttTopic.c_str());
        LogDebug(Loggers::Playlist, "MQTT Message      : %s\n", m_mqttMessage.c_str());
    }
    // Both targets are logged whatever the test is, since the decision is not made until Process.
    DumpTarget("True", m_true);
    DumpTarget("False", m_false);
}
