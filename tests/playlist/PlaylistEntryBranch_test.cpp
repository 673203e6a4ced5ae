/*
 * Checks how a branch entry picks where a playlist goes next, by time of day, loop count or the
 * last MQTT message. The simpler tests play one entry for a single tick and look at the target it
 * chose, with a fake clock supplying the time. The loop and playlist-target tests run whole
 * playlists and work out from the journal of started test entries which way the branch went. The
 * MQTT tests connect a real client to a local broker and wait for each message to arrive before
 * they let the branch decide.
 */
#include <chrono>
#include <thread>

#include "FakePlaylistClock.h"
#include "PlaylistTestSupport.h"
#include "base/process.h"
#include "core/MqttBroker.h"
#include "mqtt.h"
#include "playlist/PlaylistEntryBranch.h"
#include "support/ScopedSetting.h"

namespace {

// What a branch chose. The type is 0 for no branch, 1 for an index, 2 for an offset and 3 for
// another playlist. The item counts from zero for an index and is a signed distance for an offset.
struct Decision {
    int type;
    std::string section;
    int item;
    std::string data;
    bool operator==(const Decision&) const = default;
};

// Lets GoogleTest print a readable decision when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Decision& d) {
    return out << "{type " << d.type << ", section '" << d.section << "', item " << d.item << ", data '" << d.data
               << "'}";
}

class BranchTest : public PlaylistTest {
protected:
    // Plays a branch entry of `json` once, in `owner`, and returns what it chose.
    Decision Decide(const std::string& json) {
        PlaylistEntryBranch entry(&owner, nullptr);
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config)) << json;
        EXPECT_EQ(entry.Init(config), 1);
        EXPECT_EQ(entry.StartPlaying(), 1);
        EXPECT_EQ(entry.GetNextBranchType(), 0) << "nothing is decided before the first tick";
        // The choice is made in the tick, not at the start, and one tick also finishes the entry.
        EXPECT_EQ(entry.Process(), 1);
        EXPECT_TRUE(entry.IsFinished());
        return Decision{entry.GetNextBranchType(), entry.GetNextSection(), entry.GetNextItem(), entry.GetNextData()};
    }
    // Whether a branch of `testKeys` (members of the JSON, without a
    // trailing comma) takes its true target: an offset of 1, the false one
    // being an offset of 2.
    bool TestIsTrue(const std::string& testKeys) {
        // The two sides differ only in their offset, so the chosen item alone tells which was
        // taken. The extra members follow after a comma, which is left out when there are none, to
        // keep the JSON valid.
        Decision d = Decide(R"({"type": "branch", "trueNextBranchType": "Offset", "trueNextItem": 1,
                                "falseNextBranchType": "Offset", "falseNextItem": 2)" +
                            (testKeys.empty() ? "" : ", " + testKeys) + "}");
        // Anything but the true target reads as false, including an item of 0.
        return d.item == 1;
    }

    // Declared before the playlist, so it is created first and destroyed last, and the playlist
    // lives entirely under the fake clock.
    FakePlaylistClock clock;
    Playlist owner;
};

// The keys are members of a JSON object without a trailing comma, and may be empty; the time is
// the moment at which the branch decides.
struct WindowCase {
    const char* keys;
    int hour, minute, second;
    bool inside;
};

TEST_F(BranchTest, TimeWindowsIncludeTheirStartAndExcludeTheirEnd) {
    // The start belongs to the window and the end doesn't: with 08:00:00 to 17:00:00, 16:59:59 is
    // in and 17:00:00 is out. A start hour of -1 repeats the window every hour, so at 17:29:59 a
    // window from minute 15 to minute 30 still holds, even though no end hour is given.
    const WindowCase cases[] = {
        {R"("startTime": "08:00:00", "endTime": "17:00:00")", 8, 0, 0, true},
        {R"("startTime": "08:00:00", "endTime": "17:00:00")", 16, 59, 59, true},
        {R"("startTime": "08:00:00", "endTime": "17:00:00")", 17, 0, 0, false},
        {R"("startTime": "08:00:00", "endTime": "17:00:00")", 7, 59, 59, false},
        // No wrap past midnight.
        {R"("startTime": "22:00:00", "endTime": "02:00:00")", 23, 0, 0, false},
        {R"("startTime": "22:00:00", "endTime": "02:00:00")", 1, 0, 0, false},
        // Neither times nor compInfo: an empty window.
        {"", 0, 0, 0, false},
        {"", 12, 0, 0, false},
        // Every hour from minute 15 to 29:59.
        {R"("compInfo": {"startHour": -1, "startMinute": 15, "endMinute": 30})", 3, 15, 0, true},
        {R"("compInfo": {"startHour": -1, "startMinute": 15, "endMinute": 30})", 17, 29, 59, true},
        {R"("compInfo": {"startHour": -1, "startMinute": 15, "endMinute": 30})", 17, 30, 0, false},
        {R"("compInfo": {"startHour": -1, "startMinute": 15, "endMinute": 30})", 17, 14, 59, false},
        {R"("startTime": "-1:15:00", "endTime": "-1:30:00")", 5, 20, 0, true},
        // Until midnight.
        {R"("startTime": "10:00:00", "compInfo": {"endHour": -1})", 10, 0, 0, true},
        {R"("startTime": "10:00:00", "compInfo": {"endHour": -1})", 23, 59, 59, true},
        {R"("startTime": "10:00:00", "compInfo": {"endHour": -1})", 9, 59, 59, false},
        // compInfo replaces only the members it has.
        {R"("startTime": "08:00:00", "endTime": "17:00:00", "compInfo": {"endHour": 9})", 9, 30, 0, false},
        {R"("startTime": "08:00:00", "endTime": "17:00:00", "compInfo": {"endHour": 9})", 8, 59, 59, true},
        // Parts that are missing count as 0.
        {R"("startTime": "08:00", "endTime": "17")", 8, 0, 0, true},
        {R"("startTime": "08:00", "endTime": "17")", 16, 59, 59, true},
        {R"("startTime": "08:00", "endTime": "17")", 17, 0, 0, false},
        {R"("startTime": "08:00", "endTime": "17")", 7, 59, 59, false},
    };
    for (const WindowCase& c : cases) {
        clock.SetTimeOfDay(c.hour, c.minute, c.second);
        std::string keys = c.keys;
        // The separating comma is added only when the case has keys, since the last two members
        // may be absent altogether.
        EXPECT_EQ(TestIsTrue(R"("branchType": "Time")" + (keys.empty() ? "" : ", " + keys)), c.inside)
            << c.keys << " at " << c.hour << ":" << c.minute << ":" << c.second;
    }
}

TEST_F(BranchTest, TheTestTextIsReadFromEitherKeyAndAnUnknownTestIsFalse) {
    // Noon lies inside the window used below, so a false result can come only from the text of the
    // test.
    clock.SetTimeOfDay(12, 0, 0);
    const char* window = R"("startTime": "08:00:00", "endTime": "17:00:00")";
    EXPECT_TRUE(TestIsTrue(std::string(R"("branchTest": "Time", )") + window));
    EXPECT_FALSE(TestIsTrue(std::string(R"("branchType": "time", )") + window)) << "case-sensitive";
    EXPECT_FALSE(TestIsTrue(std::string(R"("branchType": "", )") + window));
    EXPECT_FALSE(TestIsTrue(window));
}

struct TargetCase {
    const char* keys;
    Decision expected;
};

TEST_F(BranchTest, TargetsAreReadAsWritten) {
    const char* alwaysTrue = R"("branchType": "Loop", )";  // loop 1 of 1
    // An index is written counting from one and stored from zero, so 3 becomes 2, while an offset
    // is kept as it is. Text such as "index" or an empty string is taken as an index, but a
    // missing key or one of the wrong type leaves 0, no branch. An item given as text is read up
    // to the end of its number, so " -2 items" is -2 and "many" is 0.
    const TargetCase cases[] = {
        {R"("trueNextBranchType": "Index", "trueNextSection": "leadOut", "trueNextItem": 3)", {1, "leadOut", 2, ""}},
        {R"("trueNextBranchType": "Index", "trueNextItem": "3")", {1, "", 2, ""}},
        {R"("trueNextBranchType": "index", "trueNextItem": 3)", {1, "", 2, ""}},
        {R"("trueNextBranchType": "", "trueNextItem": 3)", {1, "", 2, ""}},
        {R"("trueNextBranchType": "Offset", "trueNextItem": 3)", {2, "", 3, ""}},
        {R"("trueNextBranchType": "Offset", "trueNextItem": " -2 items")", {2, "", -2, ""}},
        {R"("trueNextBranchType": "Offset", "trueNextItem": "many")", {2, "", 0, ""}},
        {R"("trueNextBranchType": "None", "trueNextItem": 3)", {0, "", 3, ""}},
        {R"("trueNextItem": 3)", {0, "", 3, ""}},
        {R"("trueNextBranchType": "Playlist", "trueBranchPlaylist": "encore")", {3, "", 0, "encore"}},
        // A key of the wrong type keeps its default.
        {R"("trueNextBranchType": ["Offset"], "trueNextItem": 3)", {0, "", 3, ""}},
    };
    for (const TargetCase& c : cases) {
        EXPECT_EQ(Decide(std::string("{") + alwaysTrue + c.keys + "}"), c.expected) << c.keys;
    }
    // The false side, with the true side set too.
    EXPECT_EQ(Decide(R"({"branchType": "nothing", "trueNextBranchType": "Offset", "trueNextItem": 5,
                         "falseNextBranchType": "Index", "falseNextSection": "mainPlaylist", "falseNextItem": 1})"),
              (Decision{1, "mainPlaylist", 0, ""}));
}

TEST_F(BranchTest, ConfigReportsTheTestAndTheTimesAsGivenOrStored) {
    PlaylistEntryBranch entry(&owner, nullptr);
    Json::Value config;
    ASSERT_TRUE(LoadJsonFromString(R"({"type": "branch", "branchType": "Time",
                                       "compInfo": {"startHour": -1, "startMinute": 15, "endMinute": 30}})",
                                   config));
    ASSERT_EQ(entry.Init(config), 1);
    Json::Value reported = entry.GetConfig();
    EXPECT_EQ(reported["type"].asString(), "branch");
    // The report uses this key whichever of the two the test was read from.
    EXPECT_EQ(reported["branchTest"].asString(), "Time");
    // Built from the stored parts, because the configuration gave no text for the times. An hour
    // of -1 is written as it is, and a missing hour shows as 00.
    EXPECT_EQ(reported["startTime"].asString(), "-1:15:00");
    EXPECT_EQ(reported["endTime"].asString(), "00:30:00");

    PlaylistEntryBranch written(&owner, nullptr);
    ASSERT_TRUE(LoadJsonFromString(R"({"branchTest": "Time", "startTime": "08:00", "endTime": "17:00:00"})", config));
    ASSERT_EQ(written.Init(config), 1);
    // A time given as text comes back as written, without the missing seconds.
    EXPECT_EQ(written.GetConfig()["startTime"].asString(), "08:00");
    EXPECT_EQ(written.GetConfig()["branchTest"].asString(), "Time");
}

// The main section: a branch on the loop, "false" and "true". A true test
// skips "false" (an offset of 2); a false one goes on to it.
std::vector<int> LoopsTakingTheTrueTarget(Playlist& show, int loops) {
    show.SetRepeat(true);
    EXPECT_EQ(show.Start(), 1);
    // The limit of 1000 ticks ends the run if the loop count never gets that far.
    for (int i = 0; i < 1000 && show.GetLoopCount() < loops; i++) {
        EXPECT_EQ(show.Process(), 1);
    }
    show.StopNow(1);
    std::vector<int> result;
    int loop = 1;
    bool sawFalse = false;
    for (const std::string& step : Journal()) {
        if (step == "start false") {
            sawFalse = true;
        } else if (step == "start true") {
            // For a journal of false, true, true, the first loop ran "false" and isn't recorded;
            // the second went straight to "true", so 2 is added.
            if (!sawFalse) result.push_back(loop);
            sawFalse = false;
            loop++;
        }
    }
    return result;
}

struct LoopCase {
    int start;
    int count;
    std::vector<int> trueLoops;
};

TEST_F(BranchTest, LoopTestsCountThePlaylistsPassesFromOne) {
    // A loop matches if it is the start or lies a whole multiple of the count after it: start 2
    // and count 3 give 2, 5 and 8. A count of 0 matches the start alone. A start of 9 is beyond
    // the eight loops run, so nothing matches.
    const LoopCase cases[] = {
        {2, 3, {2, 5, 8}},
        {2, 0, {2}},
        {1, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
        {9, 1, {}},
        {1, 4, {1, 5}},
    };
    for (const LoopCase& c : cases) {
        writePlaylist("loops", R"({"mainPlaylist": [
            {"type": "branch", "branchType": "Loop", "iterationStart": )" +
                                   std::to_string(c.start) + R"(, "iterationCount": )" + std::to_string(c.count) + R"(,
             "trueNextBranchType": "Offset", "trueNextItem": 2, "falseNextBranchType": "None"},
            {"type": "test", "name": "false"}, {"type": "test", "name": "true"}]})");
        Playlist show;
        ASSERT_EQ(show.Load("loops"), 1);
        // Each case needs an empty journal, as the loops are numbered from its first step.
        Journal().clear();
        EXPECT_EQ(LoopsTakingTheTrueTarget(show, 8), c.trueLoops) << "start " << c.start << ", count " << c.count;
    }
}

struct PlaylistTargetCase {
    const char* test;
    std::vector<std::string> played;
};

TEST_F(BranchTest, APlaylistTargetContinuesThePlayersPlaylistWithIt) {
    MarkMainThread();
    writePlaylist("encore", R"({"mainPlaylist": [{"type": "test", "name": "encore"}]})");
    // "Loop" is true on the first pass, so "encore" takes over and "after" is never started.
    // "never" names no known test, so the false side applies, which doesn't branch, and the outer
    // playlist goes on to "after".
    const PlaylistTargetCase cases[] = {
        {"Loop", {"start encore"}},
        {"never", {"start after"}},
    };
    for (const PlaylistTargetCase& c : cases) {
        // The branch sits in a nested playlist: it still steers the player's.
        writePlaylist("inner", std::string(R"({"mainPlaylist": [{"type": "branch", "branchType": ")") + c.test +
                                   R"(", "trueNextBranchType": "Playlist", "trueBranchPlaylist": "encore",
                                   "falseNextBranchType": "None"}]})");
        writePlaylist("show", R"({"mainPlaylist": [{"type": "playlist", "name": "inner"},
                                                   {"type": "test", "name": "after"}]})");
        Journal().clear();
        ASSERT_TRUE(Player::INSTANCE.StartPlaylist("show"));
        // The limit keeps a playlist that never ends from hanging the test; the check after the
        // loop then reports it.
        for (int i = 0; i < 100 && Player::INSTANCE.IsPlaying(); i++) {
            Player::INSTANCE.Process();
        }
        EXPECT_FALSE(Player::INSTANCE.IsPlaying());
        EXPECT_EQ(Journal(), c.played) << c.test;
    }
}

class MqttBranchTest : public BranchTest {
protected:
    // True if the branch finds "open" as the last message on the topic show/door.
    bool DoorIsOpen() {
        return TestIsTrue(R"("branchType": "MQTT", "mqttTopic": "show/door", "mqttMessage": "open")");
    }
};

TEST_F(MqttBranchTest, WithoutABrokerConfiguredTheFalseTargetIsTaken) {
    // The case depends on the global client being unset, so a test that sets it has to clear it
    // again.
    ASSERT_EQ(mqtt, nullptr);
    EXPECT_FALSE(DoorIsOpen());
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

TEST_F(MqttBranchTest, TheLastMessageOnTheTopicDecides) {
    using namespace std::chrono_literals;
    // The wildcard covers show/door, the topic the branch asks about.
    ScopedSetting subscribe("MQTTSubscribe", "show/#");
    MqttBroker broker;
    MosquittoClient client("127.0.0.1", broker.port, "");
    ASSERT_TRUE(client.Init("", "", ""));
    client.SetReady();
    mqtt = &client;
    // Declared after the client and therefore destroyed before it, so the global pointer is
    // cleared while the client still exists, even when a failed ASSERT leaves the test early.
    struct Unset {
        ~Unset() { mqtt = nullptr; }
    } unset;
    // Polls every 10 ms, for about 5 s at most, and returns the result of one last check, so a
    // timeout shows as false.
    auto waitFor = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 500 && !condition(); i++) std::this_thread::sleep_for(10ms);
        return condition();
    };
    // The subscription is in place once a message on the topic comes back.
    ASSERT_TRUE(waitFor([&] {
        // Published again on every poll, because a message sent before the subscription is in
        // place wouldn't reach the client.
        broker.publish("show/door", "closed");
        return client.CacheCheckMessage("show/door", "closed");
    }));
    EXPECT_FALSE(DoorIsOpen());

    broker.publish("show/door", "open");
    // Delivery takes time, so the branch is asked only after the new message has reached the
    // client's cache.
    ASSERT_TRUE(waitFor([&] { return client.CacheCheckMessage("show/door", "open"); }));
    EXPECT_TRUE(DoorIsOpen());
    // The same text in another case is not it.
    broker.publish("show/door", "OPEN");
    // Once this holds, "OPEN" has replaced "open" as the last message, so the false result below
    // comes from the difference in case.
    ASSERT_TRUE(waitFor([&] { return client.CacheCheckMessage("show/door", "OPEN"); }));
    EXPECT_FALSE(DoorIsOpen());
}

} // namespace
