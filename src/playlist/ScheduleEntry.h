#pragma once

#include <json/json.h>

#include <ctime>
#include <optional>
#include <string>

// Local wall-clock time within the week.
struct WeekTime {
    static constexpr int DAY_SECONDS = 86400;
    static constexpr int WEEK_SECONDS = 7 * DAY_SECONDS;

    int day = 0;     // 0 Sunday .. 6 Saturday
    int second = 0;  // of the day

    static WeekTime FromTime(time_t when);
    // Any number of seconds brought into 0 .. one week.
    static int Wrap(int seconds);
    int WeekSecond() const { return day * DAY_SECONDS + second; }
    // Seconds forward from this time to `later`, within one week.
    int SecondsUntil(WeekTime later) const { return Wrap(later.WeekSecond() - WeekSecond()); }
};

enum class ScheduleStopType { Graceful, AfterLoop, Now };

// One entry of the schedule file:
//   {"enabled": true, "playlist": "show", "day": "weekdays" | "dayMask": 62,
//    "startTime": "18:00:00", "endTime": "22:00:00", "repeat": true,
//    "stopType": "graceful" | "afterLoop" | "now"}
// "day" is "everyday" (the default), "weekdays", "weekends" or a day's name;
// "dayMask" (bit 0 Sunday .. bit 6 Saturday) wins over it. The window runs
// from the start to the end time on each selected day; an end time before
// the start runs past midnight into the next day. Without an end time (or
// with the same time as the start) the entry has no window: the playlist is
// started at its start time and plays until it ends.
struct ScheduleEntry {
    int index = -1;  // position in the schedule file: the entry number
    bool enabled = true;
    std::string playlist;
    int dayMask = 0x7f;
    int startSecond = 0;  // of the day
    int endSecond = 0;
    bool repeat = false;
    ScheduleStopType stopType = ScheduleStopType::Graceful;

    // Nothing, with `error` set, for an entry that cannot be used.
    static std::optional<ScheduleEntry> FromJson(const Json::Value& json, int index, std::string& error);
    Json::Value ToJson() const;

    // Seconds from the start to the end of the window; 0 when it has none.
    int WindowLength() const;
    bool IsActiveAt(WeekTime now) const;
    // Whether a start (end) of the window lies in (after, until].
    bool StartsWithin(WeekTime after, WeekTime until) const;
    bool EndsWithin(WeekTime after, WeekTime until) const;
    // Seconds until the next start after `now`: 1 up to a whole week.
    int SecondsToNextStart(WeekTime now) const;
};

std::string FormatTimeOfDay(int second);
const char* StopTypeName(ScheduleStopType type);
