/*
 * Drives the one global player through small playlists of test entries and checks its status and
 * the journal of entry starts, stops and pauses. Control calls on the main thread act directly or,
 * from inside a playlist's tick, once that tick is over; calls from other threads and the resume
 * in Init wait until the timers fire. The tests therefore stand in for the main loop: they call
 * Process for ticks and fire the timers by hand. Several of them rely on the order of these steps,
 * checking the player before and after the timers fire.
 */
#include <atomic>
#include <thread>

#include "PlaylistTestSupport.h"
#include "base/process.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "support/ScopedSetting.h"

namespace {

// Two playlists serve the tests: "show" has two entries and a lead-out, so that a graceful stop
// can be told from running to the end, and "other" has a single entry with a name of its own for
// the journal.
class PlayerTest : public PlaylistTest {
protected:
    void SetUp() override {
        writePlaylist("show", R"({"mainPlaylist": [{"type": "test", "name": "a", "ticks": 2},
                                                   {"type": "test", "name": "b", "ticks": 2}],
                                  "leadOut": [{"type": "test", "name": "out"}]})");
        writePlaylist("other", R"({"mainPlaylist": [{"type": "test", "name": "o", "ticks": 5}]})");
    }
    // Ticks the player until it is idle; false when it still plays.
    static bool runToEnd(int limit = 100) {
        // The limit turns a playlist that does not end into a failed expectation instead of a
        // hanging test.
        for (int i = 0; i < limit && player.IsPlaying(); i++) {
            player.Process();
        }
        return !player.IsPlaying();
    }
    // Being static, the reference can be used without a capture in the thread lambdas below.
    static inline Player& player = Player::INSTANCE;
};

TEST_F(PlayerTest, StatusFollowsThePlaylist) {
    EXPECT_EQ(player.GetStatus(), PLAYLIST_IDLE);
    EXPECT_EQ(player.GetPlaylistName(), "");
    EXPECT_EQ(player.GetPosition(), 0);

    // The start index counts from 0 and the reported position from 1, so index 0 reads back as 1.
    // The 4 is the schedule entry that has to come back below.
    ASSERT_TRUE(player.StartPlaylist("show", 0, true, true, 4));
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.GetPlaylistName(), "show");
    EXPECT_EQ(player.GetPosition(), 1);
    EXPECT_TRUE(player.WasScheduled());
    EXPECT_EQ(player.GetScheduleEntry(), 4);
    ASSERT_NE(playlist, nullptr);
    EXPECT_EQ(playlist->GetName(), "show");

    player.Pause();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PAUSED);
    player.Resume();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);

    player.StopGracefully();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_STOPPING_GRACEFULLY);
    ASSERT_TRUE(runToEnd());
    // A graceful stop skips "b" but still plays the lead-out.
    EXPECT_EQ(Journal(), (Strings{"start a", "pause a", "resume a", "start out"}));

    // Ended but not yet cleaned up: the main loop reads the schedule entry
    // after the cleanup to keep it from starting again at once.
    player.Cleanup();
    EXPECT_EQ(player.GetPlaylistName(), "");
    EXPECT_EQ(playlist, nullptr);
    EXPECT_TRUE(player.WasScheduled());
    EXPECT_EQ(player.GetScheduleEntry(), 4);

    ASSERT_TRUE(player.StartPlaylist("show"));
    // A start without schedule arguments clears the mark left by the scheduled one.
    EXPECT_FALSE(player.WasScheduled());
    player.StopNow();
    EXPECT_EQ(player.GetStatus(), PLAYLIST_IDLE);
}

// A name is checked before the running playlist is touched: neither the missing file nor the path
// leaves a "stop" in the journal. When the replacement does start, "b" is stopped before "o"
// begins.
TEST_F(PlayerTest, StartReplacesWhatPlaysButAFailedStartChangesNothing) {
    ASSERT_TRUE(player.StartPlaylist("show", 1));
    EXPECT_EQ(player.GetPosition(), 2);
    EXPECT_FALSE(player.StartPlaylist("missing"));
    EXPECT_FALSE(player.StartPlaylist("../show"));
    EXPECT_EQ(player.GetPlaylistName(), "show");
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);

    ASSERT_TRUE(player.StartPlaylist("other"));
    EXPECT_EQ(player.GetPlaylistName(), "other");
    EXPECT_EQ(Journal(), (Strings{"start b", "stop b", "start o"}));

    Json::Value document;
    player.GetCurrentStatus(document);
    EXPECT_EQ(document["current_playlist"]["playlist"].asString(), "other");
    EXPECT_EQ(document["current_playlist"]["position"].asInt(), 1);
    EXPECT_EQ(player.GetConfig()["mainPlaylist"][0]["name"].asString(), "o");

    // Idle, the document has the same members, empty.
    player.Cleanup();
    Json::Value idle;
    player.GetCurrentStatus(idle);
    // A default-constructed playlist supplies the expected member names, so a member added to the
    // status later needs no change here.
    EXPECT_EQ(idle["current_playlist"].getMemberNames(), Playlist().GetCurrentStatus().getMemberNames());
    EXPECT_EQ(idle["current_playlist"]["playlist"].asString(), "");
    EXPECT_TRUE(player.GetConfig().isObject());
}

// The settings are in scope only around Init, while the start comes with the timers. Init must
// therefore take over the name and position itself, not read them when the timer fires.
TEST_F(PlayerTest, InitResumesThePlaylistOfARestart) {
    {
        ScopedSetting playlist("resumePlaylist", "show");
        ScopedSetting position("resumePosition", 1);
        player.Init();
    }
    EXPECT_FALSE(player.IsPlaying()) << "the start waits for the main loop, after the outputs are set up";
    Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    EXPECT_EQ(player.GetPlaylistName(), "show");
    EXPECT_EQ(player.GetPosition(), 2);
    EXPECT_TRUE(player.WasScheduled());
    // A resumed playlist counts as scheduled, but without a known schedule entry, hence -1.
    EXPECT_EQ(player.GetScheduleEntry(), -1);
    EXPECT_EQ(Journal(), (Strings{"start b"}));

    // Without a resume setting Init leaves the player alone.
    player.Cleanup();
    player.Init();
    Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    EXPECT_FALSE(player.IsPlaying());
}

// A playlist named with -p is only called resumed when this start is a
// restart.
TEST_F(PlayerTest, InitSaysResumedOnlyAfterARestart) {
    struct Case {
        int restarted;
        const char* line;
    };
    for (const Case& c : {Case{0, "Playing playlist 'show' from position 2, as the command line asked"},
                          Case{1, "Resumed playlist 'show' at position 2 after a restart"}}) {
        SCOPED_TRACE(c.restarted);
        // A new log for each case keeps the line of the first out of the second's checks.
        CapturedLog log;
        {
            ScopedSetting playlist("resumePlaylist", "show");
            ScopedSetting position("resumePosition", 1);
            ScopedSetting restarted("restarted", c.restarted);
            player.Init();
        }
        Timers::INSTANCE.fireTimersInternal(GetTimeMS());
        EXPECT_TRUE(player.IsPlaying());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // Checks the wording both ways: the word "Resumed" must also be missing when the start was
        // no restart.
        EXPECT_EQ(log.contains("Resumed playlist"), c.restarted == 1) << log.text();
        player.Cleanup();
    }
}

TEST_F(PlayerTest, ControlFromOtherThreadsRunsOnTheMainThread) {
    // The test's own thread becomes the main thread, which makes the threads started below foreign
    // ones.
    MarkMainThread();
    std::thread([] {
        // True means accepted, not started: nothing plays until the timers fire. A bad name is
        // still refused at once, so the caller learns of it without waiting for the main thread.
        EXPECT_TRUE(player.StartPlaylist("show"));
        EXPECT_FALSE(player.StartPlaylist("bad/name"));
    }).join();
    EXPECT_FALSE(player.IsPlaying());
    Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);

    std::thread([] {
        player.Pause();
        // Readers on other threads see the status at once.
        EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);
        EXPECT_EQ(player.GetPlaylistName(), "show");
    }).join();
    // The pause asked for above takes effect here; until then readers still saw the player
    // playing.
    Timers::INSTANCE.fireTimersInternal(GetTimeMS());
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PAUSED);
}

// The reader checks no values, since they change under it. The test is about calls that overlap
// with starts, ticks and stops, and it fails by a crash, a hang or a thread sanitizer's report.
TEST_F(PlayerTest, StatusReadersOnOtherThreadsWhileThePlayerRuns) {
    std::atomic<bool> done{false};
    std::thread reader([&done] {
        while (!done) {
            Json::Value document;
            player.GetCurrentStatus(document);
            player.GetConfig();
            player.GetPlaylistName();
            player.GetPosition();
            player.IsPlaying();
        }
    });
    for (int round = 0; round < 20; round++) {
        ASSERT_TRUE(player.StartPlaylist(round % 2 ? "show" : "other", 0, true));
        for (int i = 0; i < 10; i++) {
            player.Process();
        }
        player.StopGracefully();
    }
    player.Cleanup();
    // Must come before the join, which would otherwise wait for a loop that does not end.
    done = true;
    reader.join();
}

// An entry that starts another playlist from its tick, as a command entry
// running a playlist command does.
class StarterEntry : public TestEntry {
public:
    using TestEntry::TestEntry;
    // The entry goes on using itself after StartPlaylist returns, so the player must not destroy
    // the current playlist during this call.
    int Process() override {
        Player::INSTANCE.StartPlaylist("other");
        return TestEntry::Process();
    }
};

// With 3 ticks the entry is not finished after one, so "stop s" comes from the replacement. The
// single Process call covers both the tick and the start that waited for it.
TEST_F(PlayerTest, StartFromInsideTheCurrentPlaylistWaitsForItsTick) {
    PlaylistEntryRegistration starter("starter", [](Playlist* p, PlaylistEntryBase* parent) {
        return std::make_unique<StarterEntry>(p, parent);
    });
    writePlaylist("starting", R"({"mainPlaylist": [{"type": "starter", "name": "s", "ticks": 3}]})");
    ASSERT_TRUE(player.StartPlaylist("starting"));
    player.Process();
    EXPECT_EQ(player.GetPlaylistName(), "other");
    EXPECT_EQ(player.GetStatus(), PLAYLIST_PLAYING);
    EXPECT_EQ(Journal(), (Strings{"start s", "stop s", "start o"}));
}

} // namespace
