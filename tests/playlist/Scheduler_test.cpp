/*
 * Checks schedule entries on their own and then the Scheduler driving the Player singleton, with
 * times passed in, so that results do not hang on the day the tests run. Small helpers turn a day
 * number and a clock text into a time, and a JSON text into an entry. The Scheduler tests write a
 * schedule file first, construct the Scheduler, and then call ScheduleProcAt shortly before a
 * boundary and again on it, because a start or end is noticed between two calls.
 */
#include <cstdio>

#include "PlaylistTestSupport.h"
#include "base/FileMonitor.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "playlist/Scheduler.h"
#include "support/ScopedSetting.h"

namespace {

// Local time in one fixed week: day 0 is Sunday 7 January 2024, day 7 the
// Sunday after.
time_t At(int day, const char* hms) {
    // The zeroed struct leaves tm_mon at 0, which is January.
    struct tm t = {};
    sscanf(hms, "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec);
    // Years count from 1900, so 124 is 2024.
    t.tm_year = 124;
    // Day 7 gives 14 January, the next Sunday.
    t.tm_mday = 7 + day;
    // A negative value lets mktime work out from the local time zone whether daylight saving
    // applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Day 7 is a Sunday like day 0, so both give the same place in the week; day 7 just reads better
// for a window that runs on from Saturday.
WeekTime Week(int day, const char* hms) {
    return WeekTime::FromTime(At(day, hms));
}

// A gtest ASSERT needs a function returning void, so a text that does not load is reported with
// EXPECT and the test goes on with the value as it is.
Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

ScheduleEntry entry(const std::string& json) {
    std::string error;
    std::optional<ScheduleEntry> parsed = ScheduleEntry::FromJson(parse(json), 0, error);
    EXPECT_TRUE(parsed) << error;
    // A refused entry fails the test above but still yields a default one, as reading an empty
    // optional would be undefined.
    return parsed.value_or(ScheduleEntry());
}

TEST(ScheduleWindow, ActiveFromStartUntilBeforeTheEnd) {
    const ScheduleEntry weekdays = entry(R"({"playlist": "p", "day": "weekdays",
                                             "startTime": "18:00:00", "endTime": "22:00:00"})");
    // The day names the start: this window runs from Saturday 22:00 to Sunday 02:00, so it is
    // active on day 7 at 01:59:59 but not on day 0 at 23:00.
    const ScheduleEntry overnight = entry(R"({"playlist": "p", "day": "saturday",
                                              "startTime": "22:00:00", "endTime": "02:00:00"})");
    // Without an end time the window has length 0, so the entry is not active even at 08:00:00
    // itself.
    const ScheduleEntry noWindow = entry(R"({"playlist": "p", "startTime": "08:00:00"})");
    // Bit 0 is Sunday and bit 6 is Saturday: 1 + 64 = 65.
    const ScheduleEntry weekend = entry(R"({"playlist": "p", "dayMask": 65,
                                            "startTime": "10:00:00", "endTime": "11:00:00"})");
    struct Case {
        // The table refers to the entries above, which have to outlive it.
        const ScheduleEntry& entry;
        int day;
        const char* time;
        bool active;
    };
    const Case cases[] = {
        {weekdays, 1, "18:00:00", true},   {weekdays, 1, "21:59:59", true},
        {weekdays, 1, "22:00:00", false},  {weekdays, 1, "17:59:59", false},
        {weekdays, 5, "19:00:00", true},   {weekdays, 0, "19:00:00", false},
        {weekdays, 6, "19:00:00", false},  {overnight, 6, "23:00:00", true},
        {overnight, 7, "01:59:59", true},  {overnight, 7, "02:00:00", false},
        {overnight, 5, "23:00:00", false}, {overnight, 0, "23:00:00", false},
        {noWindow, 1, "08:00:00", false},  {weekend, 0, "10:30:00", true},
        {weekend, 6, "10:30:00", true},    {weekend, 1, "10:30:00", false},
    };
    for (const auto& c : cases) {
        // The address difference gives the row number; it works because c is a reference into the
        // array and not a copy.
        SCOPED_TRACE(std::to_string(&c - cases) + ": day " + std::to_string(c.day) + " " + c.time);
        EXPECT_EQ(c.entry.IsActiveAt(Week(c.day, c.time)), c.active);
    }
}

TEST(ScheduleWindow, StartsEndsAndTheNextStart) {
    const ScheduleEntry weekdays = entry(R"({"playlist": "p", "day": "weekdays",
                                             "startTime": "18:00:00", "endTime": "22:00:00"})");
    const ScheduleEntry overnight = entry(R"({"playlist": "p", "day": "saturday",
                                              "startTime": "22:00:00", "endTime": "02:00:00"})");
    const ScheduleEntry sunday = entry(R"({"playlist": "p", "day": "Sunday", "startTime": "00:00:00",
                                           "endTime": "01:00:00"})");
    const ScheduleEntry noWindow = entry(R"({"playlist": "p", "startTime": "08:00:00"})");

    // The span leaves out its first moment and includes its last. A start at 18:00:00 belongs to
    // the step 17:59:59 to 18:00:00 and not to the step after it, so back-to-back steps see each
    // start once.
    EXPECT_TRUE(weekdays.StartsWithin(Week(1, "17:59:59"), Week(1, "18:00:00")));
    EXPECT_FALSE(weekdays.StartsWithin(Week(1, "18:00:00"), Week(1, "18:00:01")));
    EXPECT_TRUE(weekdays.StartsWithin(Week(1, "17:55:00"), Week(1, "18:00:30")));
    EXPECT_FALSE(weekdays.StartsWithin(Week(0, "17:59:59"), Week(0, "18:00:00")));
    EXPECT_TRUE(weekdays.EndsWithin(Week(1, "21:59:59"), Week(1, "22:00:00")));
    EXPECT_FALSE(weekdays.EndsWithin(Week(1, "21:59:58"), Week(1, "21:59:59")));
    // The end falls on Sunday although the entry names Saturday, since the end follows from the
    // start plus the window length.
    EXPECT_TRUE(overnight.EndsWithin(Week(7, "01:59:59"), Week(7, "02:00:00")));
    // Across the end of the week.
    EXPECT_TRUE(sunday.StartsWithin(Week(6, "23:59:59"), Week(7, "00:00:00")));
    // An entry without an end time still starts, but it has no end to report.
    EXPECT_TRUE(noWindow.StartsWithin(Week(3, "07:59:59"), Week(3, "08:00:00")));
    EXPECT_FALSE(noWindow.EndsWithin(Week(3, "07:59:59"), Week(3, "08:00:00")));

    // Asked at the very moment of a start, the answer is the following one: Monday 18:00 to
    // Tuesday 18:00 is 86400 seconds.
    EXPECT_EQ(weekdays.SecondsToNextStart(Week(1, "18:00:00")), 86400);
    // Friday 23:00 to Monday 18:00 is 1 hour, two whole days and 18 hours: 1 + 48 + 18 = 67.
    EXPECT_EQ(weekdays.SecondsToNextStart(Week(5, "23:00:00")), 67 * 3600);
    // With a single day in the mask the next start is a full week away, not 0.
    EXPECT_EQ(sunday.SecondsToNextStart(Week(0, "00:00:00")), WeekTime::WEEK_SECONDS);
}

TEST(ScheduleEntryJson, DefaultsAndRefusals) {
    ScheduleEntry plain = entry(R"({"playlist": "p", "startTime": "18:00:00", "day": "Weekends"})");
    EXPECT_TRUE(plain.enabled);
    // The day name is matched without regard to case, and 0x41 sets bits 0 and 6, Sunday and
    // Saturday.
    EXPECT_EQ(plain.dayMask, 0x41);
    EXPECT_EQ(plain.WindowLength(), 0);
    EXPECT_FALSE(plain.repeat);
    EXPECT_EQ(plain.stopType, ScheduleStopType::Graceful);
    EXPECT_EQ(plain.ToJson()["startTime"].asString(), "18:00:00");

    struct Case {
        const char* json;
        // Part of the message is enough, as it is searched for and not compared whole.
        const char* error;
    };
    // A mask has seven usable bits, so 1 to 127 is the range: 0 selects no day and 128 is bit 7
    // alone. A time needs exactly three fields, so both "18:00" and "1:2:3:4" are refused, as is
    // the bare number 22.
    const Case cases[] = {
        {"42", "must be a JSON object"},
        {R"({"startTime": "18:00:00"})", "\"playlist\" must name a playlist"},
        {R"({"playlist": "../p", "startTime": "18:00:00"})", "\"playlist\" must name a playlist"},
        {R"({"playlist": ["p"], "startTime": "18:00:00"})", "\"playlist\" must be a text"},
        {R"({"playlist": "p", "startTime": "25:00:00"})", "must be times of day written HH:MM:SS"},
        {R"({"playlist": "p", "startTime": "18:00"})", "must be times of day"},
        {R"({"playlist": "p", "startTime": "18:00:00", "endTime": "1:2:3:4"})", "must be times of day"},
        {R"({"playlist": "p", "startTime": "18:00:00", "endTime": 22})", "must be times of day"},
        {R"({"playlist": "p", "startTime": "18:00:00", "day": "funday"})", "\"day\" must be"},
        {R"({"playlist": "p", "startTime": "18:00:00", "dayMask": 0})", "\"dayMask\" must select"},
        {R"({"playlist": "p", "startTime": "18:00:00", "dayMask": 128})", "\"dayMask\" must select"},
        {R"({"playlist": "p", "startTime": "18:00:00", "dayMask": "x"})", "\"dayMask\" must be an integer"},
        {R"({"playlist": "p", "startTime": "18:00:00", "stopType": "later"})", "\"stopType\" must be"},
        {R"({"playlist": "p", "startTime": "18:00:00", "repeat": "yes"})", "\"repeat\" must be true or false"},
        {R"({"playlist": "p", "startTime": "18:00:00", "enabled": {}})", "\"enabled\" must be true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string error;
        EXPECT_FALSE(ScheduleEntry::FromJson(parse(c.json), 0, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// Gives each test three playlists that schedule entries can name, and the player that the
// scheduler acts on.
class SchedulerTest : public PlaylistTest {
protected:
    SchedulerTest() {
        for (const char* name : {"evening", "backup", "morning"}) {
            // The main item is long, 1000 ticks, so that a playlist which stops was stopped by the
            // scheduler and did not simply run out.
            writePlaylist(name, std::string(R"({"mainPlaylist": [{"type": "test", "name": ")") + name +
                                    R"(", "ticks": 1000}], "leadOut": [{"type": "test", "name": "out"}]})");
        }
    }
    // Written before a Scheduler is constructed, since the constructor already loads the file;
    // later changes need a reload.
    void writeSchedule(const std::string& json) { media.write("config/schedule.json", json); }

    Player& player = Player::INSTANCE;
};

TEST_F(SchedulerTest, BadEntriesAreSkippedAndABrokenFileKeepsTheSchedule) {
    writeSchedule(R"([
        {"playlist": "evening", "startTime": "18:00:00", "endTime": "20:00:00"},
        {"playlist": "evening", "startTime": "late"},
        "not an entry",
        {"playlist": "morning", "startTime": "08:00:00", "enabled": false}
    ])");
    Scheduler schedule;
    Json::Value loaded = schedule.GetSchedule();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]["index"].asInt(), 0);
    // The index is the place in the file, counted from 0, and not the place among the loaded
    // entries: two bad entries lie between 0 and 3.
    EXPECT_EQ(loaded[1]["index"].asInt(), 3);
    // A disabled entry is still loaded and listed; it just does not start.
    EXPECT_EQ(loaded[1]["enabled"].asBool(), false);
    // The log counts entries from 1, so the entry at index 1 is reported as entry 2.
    EXPECT_TRUE(log.contains("Schedule entry 2 in " + media.file("config/schedule.json") + " skipped: "));
    EXPECT_TRUE(log.contains("Schedule entry 3 in "));

    writeSchedule("[{\"playlist\": ");
    schedule.ReloadScheduleFile();
    EXPECT_TRUE(log.contains("must hold a JSON array of entries; the schedule loaded before stays"));
    EXPECT_EQ(schedule.GetSchedule().size(), 2u);
    // This is valid JSON but an object instead of an array, which is refused like the cut-off text
    // before it.
    writeSchedule(R"({"playlist": "evening"})");
    schedule.ReloadScheduleFile();
    EXPECT_EQ(schedule.GetSchedule().size(), 2u);

    // A change of the file reloads it.
    writeSchedule(R"([{"playlist": "backup", "startTime": "07:00:00"}])");
    FileMonitor::INSTANCE.TriggerFileChanged(media.file("config/schedule.json"));
    ASSERT_EQ(schedule.GetSchedule().size(), 1u);
    EXPECT_EQ(schedule.GetSchedule()[0]["playlist"].asString(), "backup");

    // A missing file, unlike a broken one, empties the schedule.
    std::remove(media.file("config/schedule.json").c_str());
    schedule.ReloadScheduleFile();
    EXPECT_EQ(schedule.GetSchedule().size(), 0u);
    EXPECT_FALSE(schedule.GetNextStartAt(At(1, "12:00:00")));
}

TEST_F(SchedulerTest, StartsAndStopsPlaylistsAtTheirTimes) {
    writeSchedule(R"([
        {"playlist": "evening", "startTime": "18:00:00", "endTime": "20:00:00", "repeat": true},
        {"playlist": "backup", "startTime": "18:00:00", "endTime": "23:00:00", "repeat": true},
        {"playlist": "morning", "day": "weekdays", "startTime": "08:00:00", "endTime": "09:00:00",
         "stopType": "now"}
    ])");
    Scheduler schedule;
    // The first call gives the next one a time to measure from; neither step reaches 18:00.
    schedule.ScheduleProcAt(At(1, "17:59:58"));
    schedule.ScheduleProcAt(At(1, "17:59:59"));
    EXPECT_FALSE(player.IsPlaying());

    // Both start at 18:00; the earlier entry wins.
    schedule.ScheduleProcAt(At(1, "18:00:00"));
    EXPECT_EQ(player.GetPlaylistName(), "evening");
    EXPECT_TRUE(player.WasScheduled());
    EXPECT_EQ(player.GetScheduleEntry(), 0);
    // The step after the start must not start the playlist again, so the journal holds one start.
    schedule.ScheduleProcAt(At(1, "18:00:01"));
    EXPECT_EQ(Journal(), (Strings{"start evening"}));

    Json::Value info = schedule.GetInfoAt(At(1, "18:00:01"));
    EXPECT_EQ(info["currentPlaylist"]["playlist"].asString(), "evening");
    EXPECT_EQ(info["nextPlaylist"]["playlist"].asString(), "morning");
    std::optional<Scheduler::UpcomingStart> next = schedule.GetNextStartAt(At(1, "18:00:01"));
    ASSERT_TRUE(next);
    // The next start is the earliest over the entries: morning on Tuesday at 08:00 comes before
    // the 18:00 starts of the other two.
    EXPECT_EQ(next->when, At(2, "08:00:00"));

    // The end of the window stops it the entry's way (gracefully).
    schedule.ScheduleProcAt(At(1, "19:59:00"));  // a jump of the clock: nothing in between
    schedule.ScheduleProcAt(At(1, "20:00:00"));
    // The entry gives no stop type, so it gets the graceful default and the playlist is still
    // winding down after this call.
    EXPECT_EQ(player.GetStatus(), PLAYLIST_STOPPING_GRACEFULLY);
    player.Process();

    // What the main loop does once the playlist has ended: the entry that
    // ended is passed over, the other window still holds.
    while (player.IsPlaying()) {
        player.Process();
    }
    player.Cleanup();
    // Repeat is not ignored here, so backup qualifies by its own repeat flag and its window, which
    // is open until 23:00. The entry number is still readable after Cleanup().
    schedule.CheckIfShouldBePlayingAt(At(1, "20:00:01"), 0, player.GetScheduleEntry());
    EXPECT_EQ(player.GetPlaylistName(), "backup");
    EXPECT_EQ(player.GetScheduleEntry(), 1);

    // A jump over a start time does not start it...
    schedule.ScheduleProcAt(At(2, "07:00:00"));
    // The step from 07:00 to 08:30 passes the 08:00 start, but it is too long to count as normal
    // running, so it is logged as a clock change and starts nothing.
    schedule.ScheduleProcAt(At(2, "08:30:00"));
    EXPECT_EQ(player.GetPlaylistName(), "backup");
    EXPECT_TRUE(log.contains("The clock moved by"));
    // ...a start that comes replaces what plays, and "now" stops at once.
    schedule.ScheduleProcAt(At(3, "07:59:00"));
    // A step of 60 seconds still counts as normal running, so the start at 08:00 is acted on.
    schedule.ScheduleProcAt(At(3, "08:00:00"));
    EXPECT_EQ(player.GetPlaylistName(), "morning");
    // Brings the last seen time close to the end, so that the next call crosses 09:00 in a short
    // step.
    schedule.ScheduleProcAt(At(3, "08:59:00"));
    schedule.ScheduleProcAt(At(3, "09:00:00"));
    // With "now" the player is idle as soon as the call returns, where the graceful stop earlier
    // needed further Process() calls.
    EXPECT_EQ(player.GetStatus(), PLAYLIST_IDLE);
}

TEST_F(SchedulerTest, WhatShouldBePlayingNow) {
    writeSchedule(R"([
        {"playlist": "evening", "startTime": "18:00:00", "endTime": "20:00:00"},
        {"playlist": "morning", "startTime": "17:00:00", "endTime": "23:00:00", "repeat": true, "enabled": false},
        {"playlist": "backup", "startTime": "17:00:00", "endTime": "23:00:00", "repeat": true}
    ])");
    Scheduler schedule;
    struct Case {
        const char* time;
        int ignoreRepeat;
        // An entry index to pass over, or -1 for none.
        int skipEntry;
        const char* expected;  // empty: nothing starts
    };
    // An entry counts if it is enabled, its window is open, it is not the skipped one, and it
    // repeats or repeat is ignored; the first that counts wins. At 19:00 with entry 2 skipped
    // nothing is left: entry 0 does not repeat and entry 1 is disabled.
    const Case cases[] = {
        {"19:00:00", 0, -1, "backup"},  // the first entry does not repeat
        {"19:00:00", 1, -1, "evening"},
        {"19:00:00", 1, 0, "backup"},
        {"19:00:00", 0, 2, ""},
        {"16:59:59", 1, -1, ""},
        {"22:59:59", 0, -1, "backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.time) + " " + std::to_string(c.ignoreRepeat) + " " + std::to_string(c.skipEntry));
        // Clears the playlist of the row before, as a running one would be left alone and decide
        // the result.
        player.Cleanup();
        schedule.CheckIfShouldBePlayingAt(At(2, c.time), c.ignoreRepeat, c.skipEntry);
        EXPECT_EQ(player.GetPlaylistName(), c.expected);
    }
    // Something that plays is left alone.
    ASSERT_TRUE(player.StartPlaylist("morning"));
    // Without the running playlist these arguments would start evening, as the second row shows.
    schedule.CheckIfShouldBePlayingAt(At(2, "19:00:00"), 1, -1);
    EXPECT_EQ(player.GetPlaylistName(), "morning");
}

TEST_F(SchedulerTest, APlaylistResumedAfterARestartStopsAtItsEntrysEnd) {
    writeSchedule(R"([{"playlist": "evening", "startTime": "18:00:00", "endTime": "20:00:00", "stopType": "now"}])");
    Scheduler schedule;
    {
        // The setting is needed only while the player initializes, so the scope puts it back
        // afterwards.
        ScopedSetting resume("resumePlaylist", "evening");
        player.Init();
        // No main loop runs here, so timers are fired by hand to let a resume that waits on one
        // happen.
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    }
    // The resumed player carries no schedule entry, yet the scheduler finds entry 0 for it, as the
    // playlist matches and the window is open. That match is what makes the stop at 20:00
    // possible.
    ASSERT_EQ(player.GetScheduleEntry(), -1);
    EXPECT_EQ(schedule.GetInfoAt(At(1, "19:00:00"))["currentPlaylist"]["index"].asInt(), 0);
    schedule.ScheduleProcAt(At(1, "19:59:59"));
    schedule.ScheduleProcAt(At(1, "20:00:00"));
    EXPECT_FALSE(player.IsPlaying());
}

} // namespace
