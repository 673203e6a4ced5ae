/*
 * Checks what playlist entries have in common: reading the shared JSON keys, the play states,
 * refused starts, the reported configuration and status, and the replacement of markers in text.
 * The tests create entries without an owning playlist, initialise them from JSON text and drive
 * them by hand with StartPlaying, Process and Stop. Results are read back through the getters, the
 * configuration and the captured log. Unusable values must leave defaults in place and not make
 * Init fail.
 */
#include "PlaylistTestSupport.h"

namespace {

// A function that returns a value can't use ASSERT, so text that doesn't parse marks the test as
// failed while the test itself carries on.
Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

class EntryBaseTest : public PlaylistTest {};

TEST_F(EntryBaseTest, TimeCodes) {
    struct Case {
        const char* json;
        int64_t expected;
        bool warned;
    };
    // Two parts are hours and minutes, so 1:30 is 5400 s; three add seconds, so 0:1:30 is 90 s.
    // Leading spaces, a plus sign and trailing text after a number are accepted. -1 means no time
    // code. One part or four give it silently, while a part that isn't a number, one too large or
    // a value that isn't a string also logs a warning.
    const Case cases[] = {
        {R"({"timecode": "Default"})", -1, false},
        {R"({"timecode": "1:30"})", 5400000, false},
        {R"({"timecode": "0:1:30"})", 90000, false},
        {R"({"timecode": " 2:+3:4s"})", (2 * 3600 + 3 * 60 + 4) * 1000LL, false},
        {R"({"timecode": "1:x"})", -1, true},
        {R"({"timecode": "99999999999:00"})", -1, true},
        {R"({"timecode": "90"})", -1, false},
        {R"({"timecode": "1:2:3:4"})", -1, false},
        {R"({"timecode": ["1:30"]})", -1, true},
        {R"({})", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The cases share one log, so only the text added after this point counts for the current
        // case.
        std::string before = log.text();
        TestEntry entry(nullptr, nullptr);
        EXPECT_EQ(entry.Init(parse(c.json)), 1);
        EXPECT_EQ(entry.TimeCode(), c.expected);
        std::string added = log.text().substr(before.size());
        EXPECT_EQ(added.find("[warn]") != std::string::npos, c.warned) << added;
    }
    EXPECT_TRUE(log.contains("1:x not a valid time code"));
}

TEST_F(EntryBaseTest, StateFollowsStartFinishAndRestart) {
    TestEntry entry(nullptr, nullptr);
    ASSERT_EQ(entry.Init(parse(R"({"type": "test", "name": "a"})")), 1);
    // Never played: not finished either.
    EXPECT_EQ(entry.IsStarted(), 0);
    EXPECT_EQ(entry.IsPlaying(), 0);
    EXPECT_EQ(entry.IsFinished(), 0);

    EXPECT_EQ(entry.StartPlaying(), 1);
    EXPECT_EQ(entry.IsPlaying(), 1);
    EXPECT_EQ(entry.IsFinished(), 0);
    // A single tick is enough to finish this test entry.
    entry.Process();
    EXPECT_EQ(entry.IsPlaying(), 0);
    EXPECT_EQ(entry.IsFinished(), 1);

    EXPECT_EQ(entry.StartPlaying(), 1);
    EXPECT_EQ(entry.IsPlaying(), 1);
    EXPECT_EQ(entry.IsFinished(), 0);
    EXPECT_EQ(entry.Stop(), 1);
    EXPECT_EQ(entry.IsFinished(), 1);
    // Both plays count, the one that ran to its end and the one that was stopped.
    EXPECT_EQ(entry.GetConfig()["playCount"].asInt(), 2);
}

TEST_F(EntryBaseTest, DisabledAndPlayedOnceEntriesAreRefused) {
    TestEntry disabled(nullptr, nullptr);
    disabled.Init(parse(R"({"enabled": 0})"));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(disabled.StartPlaying(), 0);
        // A refused start leaves the entry finished at once, and a second attempt gives the same
        // answer.
        EXPECT_EQ(disabled.IsFinished(), 1);
    }
    EXPECT_TRUE(log.contains("test item disabled"));

    TestEntry once(nullptr, nullptr);
    once.Init(parse(R"({"name": "once"})"));
    once.SetPlayOnce(true);
    EXPECT_EQ(once.StartPlaying(), 1);
    once.Process();
    // A second Init keeps the play count, so the entry stays played.
    once.Init(parse(R"({"name": "once"})"));
    EXPECT_EQ(once.StartPlaying(), 0);
    EXPECT_EQ(once.IsFinished(), 1);
    // The refused second start isn't counted.
    EXPECT_EQ(once.GetConfig()["playCount"].asInt(), 1);
    EXPECT_TRUE(log.contains("test item exceeds play count"));
}

TEST_F(EntryBaseTest, ConfigReportsTheEntryTypeAndKeepsOtherMembers) {
    TestEntry entry(nullptr, nullptr);
    entry.Init(parse(R"({"type": "Test", "note": "hello", "timecode": "1:30", "extra": [1, 2]})"));
    Json::Value config = entry.GetConfig();
    // The configuration was given "Test"; the report carries the entry's own spelling. Keys the
    // entry has no use for, such as "extra", come back unchanged.
    EXPECT_EQ(config["type"].asString(), "test");
    EXPECT_EQ(config["note"].asString(), "hello");
    EXPECT_EQ(config["timecode"].asString(), "1:30");
    EXPECT_EQ(config["extra"].size(), 2u);
    for (const char* flag : {"enabled", "isStarted", "isPlaying", "isFinished", "playOnce", "playCount", "deprecated"}) {
        // The flags are reported as integers, not as JSON booleans.
        EXPECT_TRUE(config[flag].isInt()) << flag;
    }
    EXPECT_EQ(config["enabled"].asInt(), 1);

    Json::Value status = entry.GetMqttStatus();
    EXPECT_EQ(status["type"].asString(), "test");
    EXPECT_EQ(status["playOnce"].asInt(), 0);
}

TEST_F(EntryBaseTest, CommonKeysOfTheWrongTypeKeepTheirDefaults) {
    TestEntry entry(nullptr, nullptr);
    // Three common keys hold values of the wrong kind, yet Init succeeds: the entry stays enabled,
    // the note reads as empty, and the log names "enabled".
    EXPECT_EQ(entry.Init(parse(R"({"type": {"x": 1}, "enabled": "maybe", "note": {"a": 1}})")), 1);
    EXPECT_EQ(entry.CanPlay(), 1);
    EXPECT_EQ(entry.GetConfig()["note"].asString(), "");
    EXPECT_TRUE(log.contains("\"enabled\""));

    // Not an object at all: nothing to read, still no failure.
    PlaylistEntryBase base(nullptr, nullptr);
    EXPECT_EQ(base.Init(parse("[1, 2]")), 1);
    EXPECT_EQ(base.GetConfig()["type"].asString(), "base");
}

TEST_F(EntryBaseTest, ReplaceMatchesPutsInTheType) {
    TestEntry entry(nullptr, nullptr);
    // Each occurrence of the marker is replaced, not just the first.
    EXPECT_EQ(entry.ReplaceMatches("GET /%t/%t"), "GET /test/test");
    EXPECT_EQ(entry.ReplaceMatches("no marker"), "no marker");
}

} // namespace
