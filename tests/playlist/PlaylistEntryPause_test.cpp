/*
 * Checks a playlist entry that waits for a configured number of seconds, driven by a fake clock so
 * that no test really sleeps. A test builds an entry through Make, sets the clock in milliseconds,
 * calls StartPlaying, and then ticks the entry with Process. What it reports is read back through
 * IsFinished, GetElapsedMS and GetConfig. Later tests cover pausing, stopping, a wait inside a
 * whole Playlist, and reads from a second thread.
 */
#include <atomic>
#include <thread>

#include "FakePlaylistClock.h"
#include "PlaylistTestSupport.h"
#include "playlist/PlaylistEntryPause.h"

namespace {

class PauseEntryTest : public PlaylistTest {
protected:
    // A pause entry of `json`, initialised.
    std::unique_ptr<PlaylistEntryPause> Make(const std::string& json) {
        // The entry gets a plain pointer to the fixture's playlist, so it must be destroyed before
        // the fixture is; a test's local unique_ptr ensures that.
        auto entry = std::make_unique<PlaylistEntryPause>(&owner, nullptr);
        Json::Value config;
        EXPECT_TRUE(LoadJsonFromString(json, config));
        EXPECT_EQ(entry->Init(config), 1);
        return entry;
    }
    // Moves the clock to `ms` and ticks.
    int TickAt(PlaylistEntryPause& entry, uint64_t ms) {
        clock.SetMS(ms);
        return entry.Process();
    }

    // Declared before owner, so the clock is constructed first and destroyed after the playlist.
    FakePlaylistClock clock;
    Playlist owner;
};

struct WaitCase {
    const char* json;
    // The last clock value, in ms, at which the wait still runs. With a start at 10000 and 2.5 s
    // to wait, the end is 12500 and this is 12499.
    uint64_t lastWaitingTick;  // 0: finishes on the first tick
    uint64_t lengthMS;
};

TEST_F(PauseEntryTest, WaitsItsDurationOnTheClock) {
    const WaitCase cases[] = {
        {R"({"duration": 2.5})", 12499, 2500},
        {R"({"duration": 1.5})", 11499, 1500},
        {R"({"duration": "3"})", 12999, 3000},
        {R"({"duration": 0})", 0, 0},
        {R"({})", 0, 0},
    };
    for (const WaitCase& c : cases) {
        auto entry = Make(c.json);
        EXPECT_EQ(entry->GetLengthInMS(), c.lengthMS) << c.json;
        // A tick before StartPlaying returns 0 and must not begin the wait; the end is counted
        // from the start at 10000, not from this tick at 9000.
        EXPECT_EQ(TickAt(*entry, 9000), 0) << "not started yet";
        clock.SetMS(10000);
        ASSERT_EQ(entry->StartPlaying(), 1);
        // The zero-length cases have no waiting tick to check and go straight to the finishing
        // one.
        if (c.lastWaitingTick) {
            EXPECT_EQ(TickAt(*entry, c.lastWaitingTick), 1);
            EXPECT_FALSE(entry->IsFinished()) << c.json;
            EXPECT_EQ(entry->GetElapsedMS(), c.lastWaitingTick - 10000);
        }
        uint64_t end = 10000 + c.lengthMS;
        // The tick that reaches the end still returns 1 and the one after it returns 0. Once
        // finished, the elapsed time is back at 0 rather than staying at the full length.
        EXPECT_EQ(TickAt(*entry, end), 1);
        EXPECT_TRUE(entry->IsFinished()) << c.json;
        EXPECT_EQ(entry->GetConfig()["finishTime"].asUInt64(), end);
        EXPECT_EQ(entry->GetElapsedMS(), 0u);
        EXPECT_EQ(TickAt(*entry, end + 1), 0) << "finished";
    }
}

TEST_F(PauseEntryTest, APauseMovesTheEndAndReadingTheConfigChangesNothing) {
    auto entry = Make(R"({"duration": 2.5})");
    clock.SetMS(10000);
    entry->StartPlaying();
    clock.SetMS(11000);
    entry->Pause();
    EXPECT_TRUE(entry->IsPaused());

    // Reported as if the wait went on from now.
    clock.SetMS(15000);
    // 1000 ms had passed at the pause, so at 15000 the start is shown as 15000 - 1000 = 14000 and
    // the end as 14000 + 2500 = 16500. The 1500 ms left are reported as 1 whole second.
    Json::Value paused = entry->GetConfig();
    EXPECT_EQ(paused["startTime"].asUInt64(), 14000u);
    EXPECT_EQ(paused["endTime"].asUInt64(), 16500u);
    EXPECT_EQ(paused["remaining"].asInt(), 1);
    EXPECT_EQ(paused["duration"].asDouble(), 2.5);

    clock.SetMS(20000);
    // The pause lasted from 11000 to 20000, so the end moves by 9000 ms, from 12500 to 21500,
    // while the start stays at 10000.
    entry->Resume();
    EXPECT_FALSE(entry->IsPaused());
    Json::Value resumed = entry->GetConfig();
    EXPECT_EQ(resumed["startTime"].asUInt64(), 10000u) << "the report while paused wrote the entry's start";
    EXPECT_EQ(resumed["endTime"].asUInt64(), 21500u);
    entry->Resume();  // not paused: nothing moves
    EXPECT_EQ(entry->GetConfig()["endTime"].asUInt64(), 21500u);

    EXPECT_EQ(TickAt(*entry, 21499), 1);
    EXPECT_FALSE(entry->IsFinished());
    EXPECT_EQ(TickAt(*entry, 21500), 1);
    EXPECT_TRUE(entry->IsFinished());
}

TEST_F(PauseEntryTest, APauseAtTheEndTimeLeavesNothingToResumeAndStopFinishesAtOnce) {
    auto entry = Make(R"({"duration": 1})");
    clock.SetMS(5000);
    entry->StartPlaying();
    clock.SetMS(6000);
    // Started at 5000 for 1000 ms, the wait is due at exactly 6000. No time is left to hold, so
    // the entry does not become paused.
    entry->Pause();
    EXPECT_FALSE(entry->IsPaused());

    clock.SetMS(7000);
    // The same entry is started again, which sets a new end at 8000, so the pause at 7200 has 800
    // ms to hold.
    entry->StartPlaying();
    clock.SetMS(7200);
    entry->Pause();
    ASSERT_TRUE(entry->IsPaused());
    clock.SetMS(7300);
    // Stop during a pause ends the wait at the current clock, 7300, and clears the paused state as
    // well.
    EXPECT_EQ(entry->Stop(), 1);
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_FALSE(entry->IsPaused());
    Json::Value stopped = entry->GetConfig();
    EXPECT_EQ(stopped["finishTime"].asUInt64(), 7300u);
    EXPECT_EQ(stopped["remaining"].asInt(), 0);
}

TEST_F(PauseEntryTest, APlaylistWaitsAndAPausedPlaylistHoldsTheWait) {
    writePlaylist("rest", R"({"mainPlaylist": [{"type": "pause", "duration": 1},
                                               {"type": "test", "name": "after"}]})");
    Playlist show;
    ASSERT_EQ(show.Load("rest"), 1);
    clock.SetMS(1000);
    ASSERT_EQ(show.Start(), 1);
    clock.SetMS(1400);
    show.Process();
    show.Pause();
    clock.SetMS(60000);
    // The clock is far past the original end of 2000 here, yet a tick of the paused playlist must
    // not finish the wait.
    show.Process();
    show.Resume();
    // Of the 1000 ms, 400 had passed at the pause. Resumed at 60000, the wait ends at 60600, so
    // 60599 is the last tick before the next entry starts.
    clock.SetMS(60599);
    show.Process();
    EXPECT_TRUE(Journal().empty()) << "600 ms of the wait were left at the pause";
    clock.SetMS(60600);
    show.Process();
    EXPECT_EQ(Journal(), (Strings{"start after"}));
}

// Status readers ask from other threads while the playlist's thread pauses
// and resumes the wait (ThreadSanitizer checks the hand-over).
TEST_F(PauseEntryTest, StatusReadersOnOtherThreadsSeeTheWaitInRange) {
    // The loop below moves the clock to 19990 ms at most, well short of 100 s, so the wait cannot
    // finish while the reader runs.
    auto entry = Make(R"({"duration": 100})");
    clock.SetMS(0);
    entry->StartPlaying();
    std::atomic<bool> done{false};
    std::atomic<int> outOfRange{0};
    std::thread reader([&] {
        while (!done) {
            int remaining = entry->GetConfig()["remaining"].asInt();
            if (remaining < 0 || remaining > 100) outOfRange++;
            entry->GetElapsedMS();
            entry->IsPaused();
        }
    });
    for (uint64_t ms = 1; ms < 2000; ms++) {
        clock.SetMS(ms * 10);
        // Odd steps pause and even steps resume: pause at 10 ms, resume at 20 ms, and so on.
        if (ms % 2) {
            entry->Pause();
        } else {
            entry->Resume();
        }
    }
    // Must be set before join, as the reader loops until it sees the flag. The entry and both
    // atomics are captured by reference and have to outlive the thread.
    done = true;
    reader.join();
    EXPECT_EQ(outOfRange, 0);
}

} // namespace
