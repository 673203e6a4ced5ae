/*
 * Turns schedule JSON into checked entries and answers questions about when they start, end and
 * are active. FromJson is the way in from the file and refuses bad values, so the queries can rely
 * on times within one day and a mask with at least one day. The queries count seconds from Sunday
 * 00:00 and pass each difference through WeekTime::Wrap, which is why the end of the week needs no
 * case of its own.
 */
#include "playlist/ScheduleEntry.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace {
constexpr int ALL_DAYS = 0x7f;

// "HH:MM:SS" with one or two digits a field.
std::optional<int> parseTimeOfDay(const std::string& text) {
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() != 3) {
        return std::nullopt;
    }
    int values[3];
    for (int i = 0; i < 3; i++) {
        const std::string& p = parts[i];
        // With at most two characters, checking the first and the last covers the whole field, so
        // stoi cannot throw or meet a sign or a space: "7" passes, "+7" and an empty field do not.
        if (p.empty() || p.size() > 2 || !isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p.back())) {
            return std::nullopt;
        }
        values[i] = std::stoi(p);
    }
    // The latest time accepted is 23:59:59, second 86399; "24:00:00" is refused. "18:30:05"
    // becomes 64800 + 1800 + 5 = 66605.
    if (values[0] > 23 || values[1] > 59 || values[2] > 59) {
        return std::nullopt;
    }
    return values[0] * 3600 + values[1] * 60 + values[2];
}

std::optional<int> parseDay(const std::string& text) {
    static const char* const names[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    std::string day = toLowerCopy(text);
    if (day == "everyday") {
        return ALL_DAYS;
    }
    if (day == "weekdays") {
        // Bits 1 to 5, Monday to Friday; the weekend value below is bits 0 and 6, Sunday and
        // Saturday.
        return 0x3e;
    }
    if (day == "weekends") {
        return 0x41;
    }
    for (int i = 0; i < 7; i++) {
        if (day == names[i]) {
            return 1 << i;
        }
    }
    return std::nullopt;
}

// Compares with the output of StopTypeName, so what ToJson writes can be read back. Unlike the day
// names, case matters here.
std::optional<ScheduleStopType> parseStopType(const std::string& text) {
    for (ScheduleStopType type : {ScheduleStopType::Graceful, ScheduleStopType::AfterLoop, ScheduleStopType::Now}) {
        if (text == StopTypeName(type)) {
            return type;
        }
    }
    return std::nullopt;
}
} // namespace

int WeekTime::Wrap(int seconds) {
    // The remainder takes the sign of the dividend in C++, so a negative difference needs one week
    // added: -10 becomes 604790. The result is 0 to 604799.
    int r = seconds % WEEK_SECONDS;
    return r < 0 ? r + WEEK_SECONDS : r;
}

WeekTime WeekTime::FromTime(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    return WeekTime{local.tm_wday, local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec};
}

std::string FormatTimeOfDay(int second) {
    char text[16];
    snprintf(text, sizeof(text), "%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
    return text;
}

const char* StopTypeName(ScheduleStopType type) {
    switch (type) {
    case ScheduleStopType::AfterLoop:
        return "afterLoop";
    case ScheduleStopType::Now:
        return "now";
    default:
        return "graceful";
    }
}

std::optional<ScheduleEntry> ScheduleEntry::FromJson(const Json::Value& json, int index, std::string& error) {
    if (!json.isObject()) {
        error = "an entry must be a JSON object";
        return std::nullopt;
    }
    ScheduleEntry entry;
    entry.index = index;
    std::string start, end, day, stop;
    int mask = 0;
    try {
        entry.enabled = jsonBool(json, "enabled", true);
        entry.playlist = jsonString(json, "playlist", "");
        entry.repeat = jsonBool(json, "repeat", false);
        start = jsonString(json, "startTime", "");
        // The start time serves as the default, so it has to be read first.
        end = jsonString(json, "endTime", start);
        day = jsonString(json, "day", "everyday");
        mask = jsonInt(json, "dayMask", 0);
        stop = jsonString(json, "stopType", StopTypeName(ScheduleStopType::Graceful));
    } catch (const JsonTypeError& e) {
        error = e.what();
        return std::nullopt;
    }
    if (!IsPlainFileName(entry.playlist)) {
        error = "\"playlist\" must name a playlist (a plain file name)";
        return std::nullopt;
    }
    std::optional<int> startSecond = parseTimeOfDay(start);
    std::optional<int> endSecond = parseTimeOfDay(end);
    if (!startSecond || !endSecond) {
        error = "\"startTime\" and \"endTime\" must be times of day written HH:MM:SS";
        return std::nullopt;
    }
    entry.startSecond = *startSecond;
    entry.endSecond = *endSecond;
    // Tests for the key, not for a nonzero mask, so an explicit 0 is refused instead of falling
    // back to "day". When the key is present the text of "day" is not parsed at all.
    if (json.isMember("dayMask")) {
        if (mask < 1 || mask > ALL_DAYS) {
            error = "\"dayMask\" must select at least one day (1 to 127)";
            return std::nullopt;
        }
        entry.dayMask = mask;
    } else if (std::optional<int> days = parseDay(day)) {
        entry.dayMask = *days;
    } else {
        error = "\"day\" must be everyday, weekdays, weekends or the name of a day";
        return std::nullopt;
    }
    std::optional<ScheduleStopType> stopType = parseStopType(stop);
    if (!stopType) {
        error = "\"stopType\" must be graceful, afterLoop or now";
        return std::nullopt;
    }
    entry.stopType = *stopType;
    return entry;
}

Json::Value ScheduleEntry::ToJson() const {
    Json::Value result(Json::objectValue);
    result["index"] = index;
    result["enabled"] = enabled;
    result["playlist"] = playlist;
    result["dayMask"] = dayMask;
    result["startTime"] = FormatTimeOfDay(startSecond);
    result["endTime"] = FormatTimeOfDay(endSecond);
    result["repeat"] = repeat;
    result["stopType"] = StopTypeName(stopType);
    return result;
}

int ScheduleEntry::WindowLength() const {
    // From 22:00 to 02:00 this is 7200 - 79200 = -72000, and adding a day gives 14400. The length
    // stays below a whole day.
    int length = endSecond - startSecond;
    return length < 0 ? length + WeekTime::DAY_SECONDS : length;
}

// Each check goes over the start of every selected day, so a window that
// runs past midnight (or past Saturday into Sunday) is found from the day it
// began.
bool ScheduleEntry::IsActiveAt(WeekTime now) const {
    int length = WindowLength();
    for (int day = 0; day < 7 && length > 0; day++) {
        // The wrapped difference is the time since that day's start, so the start second is inside
        // the window and the end second is not. For Saturday 22:00 to 02:00, Sunday 01:00 gives
        // 3600 - 597600, wrapped to 10800, which is below 14400: active.
        if ((dayMask & (1 << day)) &&
            WeekTime::Wrap(now.WeekSecond() - (day * WeekTime::DAY_SECONDS + startSecond)) < length) {
            return true;
        }
    }
    return false;
}

namespace {
// Tells whether the moment falls after `after` and no later than `until`, on a selected day.
// Consecutive intervals that share a boundary therefore find a moment once: a start at 18:00:00 is
// found in 17:59:59 to 18:00:00 but not in 18:00:00 to 18:00:01. secondOfDay may run past one day,
// since the sum is wrapped.
bool occursWithin(int dayMask, int secondOfDay, WeekTime after, WeekTime until) {
    int span = after.SecondsUntil(until);
    for (int day = 0; day < 7; day++) {
        if (!(dayMask & (1 << day))) {
            continue;
        }
        int delta = WeekTime::Wrap(day * WeekTime::DAY_SECONDS + secondOfDay - after.WeekSecond());
        if (delta > 0 && delta <= span) {
            return true;
        }
    }
    return false;
}
} // namespace

bool ScheduleEntry::StartsWithin(WeekTime after, WeekTime until) const {
    return occursWithin(dayMask, startSecond, after, until);
}

bool ScheduleEntry::EndsWithin(WeekTime after, WeekTime until) const {
    int length = WindowLength();
    // Start plus length, not endSecond, puts the end on the right day: 79200 + 14400 = 93600 is
    // 02:00 on the day after the selected one. Without the length check an entry that has no
    // window would appear to end at its own start.
    return length > 0 && occursWithin(dayMask, startSecond + length, after, until);
}

int ScheduleEntry::SecondsToNextStart(WeekTime now) const {
    int best = WeekTime::WEEK_SECONDS;
    for (int day = 0; day < 7; day++) {
        if (dayMask & (1 << day)) {
            int delta = WeekTime::Wrap(day * WeekTime::DAY_SECONDS + startSecond - now.WeekSecond());
            // A start at exactly `now` has delta 0 and is passed over. If that is the one selected
            // day, the initial value of a whole week stands, which is its next start.
            if (delta > 0 && delta < best) {
                best = delta;
            }
        }
    }
    return best;
}
