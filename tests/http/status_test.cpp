/*
 * Checks the JSON status document: which members it has in each mode, and how playback, media,
 * warnings, time formats and uptime become their values. The fixture points the global sequence
 * pointer at its own engine; tests publish snapshots to that engine or replace the global media
 * output, then fetch the document. Both are process-wide, so teardown clears them before the
 * engine is destroyed. The last test fetches the document from several threads while both sources
 * keep changing.
 */
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/warnings.h"
#include "api/httpStatus.h"
#include "mediaoutput/mediaoutput.h"
#include "mqtt.h"
#include "support/ScopedSetting.h"

namespace {

// Expected in all four modes. A name listed here must not appear in the two lists below, because
// those are also checked for absence in the modes they don't belong to.
const char* const COMMON_MEMBERS[] = {
    "vyrd",       "version",     "branch",   "platform",    "uuid",   "host_name",          "host_description",
    "mode",       "mode_name",   "status",   "bridging",    "multisync", "powerBad",        "status_name",
    "volume",     "time",        "timeStrFull", "timeStr",  "dateStr", "uptime",            "uptimeTotalSeconds",
    "uptimeSeconds", "uptimeDays", "uptimeMinutes", "uptimeHours", "uptimeStr",
};
// Expected in remote mode and required to be missing from the others.
const char* const REMOTE_MEMBERS[] = {
    "playlist",     "sequence_filename", "media_filename", "current_sequence", "current_song", "seconds_played",
    "seconds_elapsed", "seconds_remaining", "time_elapsed", "time_remaining",
};
// Expected in player and master mode, and required to be missing in bridge and remote mode.
const char* const PLAYER_MEMBERS[] = {"next_playlist", "current_playlist", "scheduler"};

// The daemon's sequence engine and a media output, as a remote has them.
class StatusDocument : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The global only borrows the engine, so TearDown has to reset it before the fixture is
        // destroyed.
        sequence = &engine;
    }
    void TearDown() override {
        setMedia("");
        sequence = nullptr;
        ApiTest::TearDown();
    }
    // Replaces the process-wide media output; empty removes it.
    void setMedia(const std::string& file) {
        // The lock covers both the delete and the new pointer, so a reader holding it never meets
        // a deleted object. The global owns the output: the next call deletes it, and TearDown
        // passes an empty name so that none is left for the next test.
        std::lock_guard<std::mutex> guard(mediaOutputLock);
        delete mediaOutput;
        mediaOutput = nullptr;
        if (!file.empty()) {
            mediaOutput = new MediaOutputBase;
            mediaOutput->m_mediaFilename = file;
        }
    }
    // Checks presence only, not values; with present false, each name must be absent. The mode
    // only labels a failure.
    static void expectMembers(const Json::Value& document, bool present, const char* const* names, size_t count,
                              const char* mode) {
        for (size_t i = 0; i < count; i++) {
            EXPECT_EQ(document.isMember(names[i]), present) << mode << ": " << names[i];
        }
    }

    Sequence engine{DaemonSequenceEnvironment()};
};

TEST_F(StatusDocument, MembersFollowTheMode) {
    struct Case {
        const char* mode;
        int number;
        bool mqtt, remote, player;
    };
    // Bridge mode is the only one without an MQTT member, and master gets the same members as
    // player.
    const Case cases[] = {
        {"bridge", 1, false, false, false},
        {"player", 2, true, false, true},
        {"master", 6, true, false, true},
        {"remote", 8, true, true, false},
    };
    for (const Case& test : cases) {
        SetSetting("vyrMode", test.mode);
        Json::Value document = status();
        expectMembers(document, true, COMMON_MEMBERS, std::size(COMMON_MEMBERS), test.mode);
        EXPECT_EQ(document["mode"], test.number) << test.mode;
        EXPECT_EQ(document["mode_name"], test.mode);
        EXPECT_EQ(document.isMember("MQTT"), test.mqtt) << test.mode;
        expectMembers(document, test.remote, REMOTE_MEMBERS, std::size(REMOTE_MEMBERS), test.mode);
        expectMembers(document, test.player, PLAYER_MEMBERS, std::size(PLAYER_MEMBERS), test.mode);
        // No snapshot is published and no media is set, so every mode has to report idle.
        EXPECT_EQ(document["status"], 0) << test.mode;
        EXPECT_EQ(document["status_name"], "idle") << test.mode;
        EXPECT_EQ(document["vyrd"], "running");
        EXPECT_EQ(document["powerBad"], false);
        EXPECT_EQ(document["bridging"], false);
        // Compared with the current volume instead of a fixed number, as the test does not set
        // one.
        EXPECT_EQ(document["volume"], getVolume());
        EXPECT_FALSE(document.isMember("warnings")) << test.mode;
        EXPECT_FALSE(document.isMember("warningInfo")) << test.mode;
    }
}

TEST_F(StatusDocument, MqttReportsTheClient) {
    EXPECT_TRUE(JsonContains(status(), ParseJson(R"({"MQTT": {"configured": false, "connected": false}})")));
    // The client is constructed but not told to connect, so setting the pointer alone turns
    // "configured" true while "connected" stays false.
    MosquittoClient client("localhost", 1883, "");
    mqtt = &client;
    Json::Value document = status();
    // Reset before the checks, so the global does not keep pointing at a local object once the
    // test ends.
    mqtt = nullptr;
    EXPECT_TRUE(JsonContains(document, ParseJson(R"({"MQTT": {"configured": true, "connected": false}})")));
}

TEST_F(StatusDocument, RemoteReportsTheSequenceAndMediaPlayingHere) {
    SetSetting("vyrMode", "remote");
    // With nothing playing, the members are still there, with empty names and zero times. The
    // seconds are strings, so "0" is expected and not the number 0.
    EXPECT_TRUE(JsonContains(status(), ParseJson(R"({"status": 0, "status_name": "idle", "sequence_filename": "",
        "media_filename": "", "seconds_elapsed": "0", "seconds_remaining": "0", "time_elapsed": "00:00"})")));

    // The times are in milliseconds and are cut, not rounded: 120500 gives "120" and "02:00",
    // 30900 gives "30" and "00:30".
    engine.PublishStatusSnapshot({true, "show.vseq", 120500, 30900});
    EXPECT_TRUE(JsonContains(status(), ParseJson(R"({"status": 1, "status_name": "playing",
        "playlist": "show.vseq", "sequence_filename": "show.vseq", "current_sequence": "show.vseq",
        "media_filename": "", "current_song": "",
        "seconds_played": "120", "seconds_elapsed": "120", "seconds_remaining": "30",
        "time_elapsed": "02:00", "time_remaining": "00:30"})")));

    // Media times replace the sequence's.
    setMedia("/home/vyr/media/music/song.mp3");
    // 3725 is 3600 + 2 * 60 + 5, hence "01:02:05". Below an hour the hours are left out, as in
    // "02:00" above. Of the media path only the last part is reported.
    mediaOutputStatus.secondsElapsed = 3725;
    mediaOutputStatus.secondsRemaining = 5;
    EXPECT_TRUE(JsonContains(status(), ParseJson(R"({"status": 1, "sequence_filename": "show.vseq",
        "media_filename": "song.mp3", "current_song": "song.mp3",
        "seconds_elapsed": "3725", "seconds_remaining": "5", "time_elapsed": "01:02:05"})")));

    // The empty snapshot ends the sequence, yet the status stays "playing" because a media output
    // alone is enough. A backslash separates directories too, so only intro.mp4 is left of the
    // path.
    engine.PublishStatusSnapshot({});
    setMedia("C:\\shows\\intro.mp4");
    EXPECT_TRUE(JsonContains(status(), ParseJson(R"({"status": 1, "status_name": "playing",
        "sequence_filename": "", "media_filename": "intro.mp4"})")));
    setMedia("plain.mp3");
    EXPECT_TRUE(JsonContains(status(), ParseJson(R"({"media_filename": "plain.mp3"})")));
    // These times are process-wide and setMedia does not touch them, so they are put back by hand
    // for later tests.
    mediaOutputStatus.secondsElapsed = 0;
    mediaOutputStatus.secondsRemaining = 0;
}

TEST_F(StatusDocument, WarningsAreListedWithTheirRecords) {
    WarningHolder::AddWarning("Output port 3 fuse blown");
    Json::Value document = status();
    // Removed before the check, because warnings are process-wide and MembersFollowTheMode expects
    // a document without any.
    WarningHolder::RemoveAllWarnings();
    EXPECT_TRUE(JsonContains(document, ParseJson(R"({"warnings": ["Output port 3 fuse blown"],
        "warningInfo": [{"id": 0, "message": "Output port 3 fuse blown", "data": {}}]})")));
}

TEST_F(StatusDocument, FullTimeAddsSecondsToTheTimeFormat) {
    // Declared outside the block so that it outlives the two settings, which are needed only while
    // the document is made.
    Json::Value document;
    {
        ScopedSetting timeFormat("TimeFormat", "%H:%M");
        ScopedSetting dateFormat("DateFormat", "%d.%m.%Y");
        document = status();
    }
    // Only the shape is matched, since the clock moves on. The format has no seconds, so timeStr
    // has two pairs of digits and timeStrFull three.
    EXPECT_TRUE(std::regex_match(document["timeStr"].asString(), std::regex("\\d\\d:\\d\\d")));
    EXPECT_TRUE(std::regex_match(document["timeStrFull"].asString(), std::regex("\\d\\d:\\d\\d:\\d\\d")));
    EXPECT_TRUE(std::regex_match(document["dateStr"].asString(), std::regex("\\d\\d\\.\\d\\d\\.\\d{4}")));
    // This member keeps a layout of its own, with seconds and a four-digit year, whatever the two
    // settings say.
    EXPECT_TRUE(std::regex_match(document["time"].asString(),
                                 std::regex("\\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d \\S+ \\d{4}")));
}

TEST(StatusUptime, MembersSplitTheSeconds) {
    Json::Value document;
    // 90061 is 86400 + 3600 + 60 + 1, so each unit comes out as one and a mix-up between them
    // shows.
    SetUptimeMembers(document, 90061);
    EXPECT_EQ(document["uptimeTotalSeconds"], 90061);
    EXPECT_EQ(document["uptimeSeconds"], 1);
    EXPECT_EQ(document["uptimeStr"], "1 days, 1 hours, 1 minutes, 1 seconds");
    // These are fractions, each of what the larger units leave over: days are 90061 / 86400, hours
    // 3661 / 3600 after the whole day, minutes 61 / 60 after the whole hour.
    EXPECT_NEAR(document["uptimeDays"].asDouble(), 1.04237, 1e-5);
    EXPECT_NEAR(document["uptimeHours"].asDouble(), 3661.0 / 3600, 1e-9);
    EXPECT_NEAR(document["uptimeMinutes"].asDouble(), 61.0 / 60, 1e-9);
    // The hours run on past a day here: 24 + 1 gives 25.
    EXPECT_EQ(document["uptime"], "25:01:01");
}

TEST_F(StatusDocument, UptimeCountsTheDaemonsOwnAge) {
    // The age is taken on the monotonic clock, so it can only grow, whatever
    // the wall clock does meanwhile.
    int64_t first = status()["uptimeTotalSeconds"].asInt64();
    // Longer than a second, so the count of whole seconds must rise by at least one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int64_t second = status()["uptimeTotalSeconds"].asInt64();
    EXPECT_GE(first, 0);
    EXPECT_GE(second, first + 1);
}

// Status requests on several connections at once while the engine and the
// media output change what the document reads; run under ThreadSanitizer.
TEST_F(StatusDocument, ConcurrentRequestsSeeConsistentPlayback) {
    SetSetting("vyrMode", "remote");
    constexpr int CLIENTS = 6;
    constexpr int REQUESTS = 60;
    ASSERT_EQ(request("GET", "/vyrd/status").code, 200);  // libcurl set up on this thread first

    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int n = 0; !done; n++) {
            // Name and time carry the same number: seq-7 goes with 7000 ms, so a reader can tell
            // whether both came from one snapshot. Every fourth snapshot is not playing.
            engine.PublishStatusSnapshot({n % 4 != 0, "seq-" + std::to_string(n), n * 1000, 500});
            if (n % 3 == 0) {
                // On every third round the media changes: odd numbers such as 3 set a song, even
                // ones such as 6 remove it.
                setMedia(n % 2 ? "/music/song.mp3" : "");
                mediaOutputStatus.secondsElapsed = n;
            }
            std::this_thread::yield();
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; c++) {
        clients.emplace_back([&] {
            for (int i = 0; i < REQUESTS; i++) {
                HttpReply reply = request("GET", "/vyrd/status");
                Json::Value document;
                if (reply.code != 200 || !LoadJsonFromString(reply.body, document)) {
                    failures++;
                    continue;
                }
                std::string name = document["sequence_filename"].asString();
                // Compared only when a sequence is named and no media is, because media times
                // replace the sequence's and would not fit its name.
                if (document["media_filename"].asString().empty() && !name.empty() &&
                    "seq-" + document["seconds_elapsed"].asString() != name) {
                    failures++;  // a name from one snapshot with times from another
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // The changer is stopped only after the clients have finished, so their requests run against
    // changing state. It must be joined before the fixture destroys the engine it publishes to.
    done = true;
    changer.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
