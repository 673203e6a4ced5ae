// The channel output thread: its correction rules alone, then the real
// thread driving the real sequence engine into a recording output.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/LockstepOutputClock.h"
#include "core/OutputThreadFixture.h"

namespace {

using Skip = FrameSyncDecision::Skip;

// ---- the correction rules ----

TEST(FrameSync, DecisionsTable) {
    struct Case {
        const char* what;
        FrameSyncInput input;  // sent, target, fps, nominal, current, sendingSync
        Skip skip;
        int frameSkip;
        int lightDelay;
    };
    const Case cases[] = {
        // 20 fps, nominal 50000 µs.
        {"8 behind: skip 4, then shorten for the 4 left", {100, 108, 20, 50000, 50000, false}, Skip::Few, 4, 48000},
        {"4 behind shortens by 1 % a frame", {100, 104, 20, 50000, 48000, false}, Skip::None, 0, 46000},
        {"repeated shortening stops 15000 µs below nominal", {100, 104, 20, 50000, 36000, false}, Skip::None, 0,
         35000},
        {"and stays there", {100, 104, 20, 50000, 35000, false}, Skip::None, 0, 35000},
        {"10 behind: straight to the target at nominal", {100, 110, 20, 50000, 45000, false}, Skip::Many, 10, 50000},
        {"5 ahead: hold a frame, lengthen for the 4 left", {105, 100, 20, 50000, 50000, false}, Skip::Hold, -1,
         52000},
        {"ahead while shortened: back to nominal first", {103, 100, 20, 50000, 48000, false}, Skip::Hold, -1, 50000},
        {"behind while lengthened: back to nominal first", {100, 103, 20, 50000, 52000, false}, Skip::None, 0, 50000},
        {"1 behind ends a lengthening", {100, 101, 20, 50000, 52000, false}, Skip::None, 0, 50000},
        {"1 behind keeps a shortening", {100, 101, 20, 50000, 48000, false}, Skip::None, 0, 48000},
        {"1 ahead ends a shortening", {101, 100, 20, 50000, 48000, false}, Skip::None, 0, 50000},
        {"1 ahead keeps a lengthening", {101, 100, 20, 50000, 52000, false}, Skip::None, 0, 52000},
        {"in step: nominal", {100, 100, 20, 50000, 47000, false}, Skip::None, 0, 50000},
        // One large difference never stretches the period beyond the bound.
        {"1000 ahead: lengthened by 15000 µs at most", {1100, 100, 20, 50000, 50000, false}, Skip::Hold, -1, 65000},
        {"repeated lengthening stops 15000 µs above nominal", {104, 100, 20, 50000, 64000, false}, Skip::Hold, -1,
         65000},
        {"a huge difference does not overflow", {0, 2000000000, 20, 50000, 50000, true}, Skip::None, 0, 35000},
        // The sync master never skips or holds: its remotes follow it.
        {"master 8 behind only shortens", {100, 108, 20, 50000, 50000, true}, Skip::None, 0, 46000},
        {"master 5 ahead only lengthens", {105, 100, 20, 50000, 50000, true}, Skip::None, 0, 52500},
        // At 40 fps "many" begins at half a second.
        {"40 fps, 19 behind: skip 4", {100, 119, 40, 25000, 25000, false}, Skip::Few, 4, 21250},
        {"40 fps, 20 behind: straight to the target", {100, 120, 40, 25000, 21000, false}, Skip::Many, 20, 25000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameSyncDecision d = DecideFrameSync(c.input);
        EXPECT_EQ(d.skip, c.skip);
        if (c.skip != Skip::None) {
            EXPECT_EQ(d.frameSkip, c.frameSkip);
        }
        EXPECT_EQ(d.lightDelay, c.lightDelay);
    }
}

TEST(FrameSync, MediaCheckComesEveryTwentyFramesAndAtOnceAfterAJumpBack) {
    struct Case {
        float media;
        float nextCheck;
        bool due;
    };
    const Case cases[] = {
        {0.40f, 0.5f, false}, {0.50f, 0.5f, false}, {0.51f, 0.5f, true},
        {11.5f, 13.0f, false},  // less than 2 s before the check point: not yet
        {10.0f, 13.1f, true},   // a jump back of more than 2 s
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MediaSyncCheckDue(c.media, c.nextCheck), c.due) << c.media << " / " << c.nextCheck;
    }

    // Media reported every 10 ms at 20 fps is compared once per media second.
    float nextCheck = 0.5f;
    int checks = 0;
    for (int ms = 0; ms <= 5000; ms += 10) {
        const float media = float(ms) / 1000.0f;
        if (MediaSyncCheckDue(media, nextCheck)) {
            checks++;
            nextCheck = media + 20.0f / 20.0f;
        }
    }
    EXPECT_EQ(checks, 5);
}

TEST(SlowPasses, FourthSlowPassInARowWarns) {
    struct Case {
        const char* what;
        std::vector<int> passesMs;
        std::vector<bool> warned;
    };
    const Case cases[] = {
        {"four of 60 ms", {60, 60, 60, 60, 60}, {false, false, false, true, true}},
        {"one of 200 ms counts as three", {200, 60}, {false, true}},
        {"a quick pass starts again", {60, 60, 60, 50, 60, 60, 60}, {false, false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SlowPassCounter counter;
        for (size_t i = 0; i < c.passesMs.size(); i++) {
            EXPECT_EQ(counter.passTook(int64_t(c.passesMs[i]) * 1000), c.warned[i]) << "pass " << i;
        }
    }
}

// ---- the thread ----

TEST_F(OutputThreadTest, IdleThreadEndsByItselfAndAStartDuringItsLastWaitKeepsIt) {
    StartChannelOutputThread();
    ASSERT_TRUE(ChannelOutputThreadIsRunning());
    // One idle pass, then the final wait of 2.5 s; a start during that
    // wait wakes the same thread, which waits the 2.5 s again from there.
    std::this_thread::sleep_for(1000ms);
    StartChannelOutputThread();
    const auto woken = std::chrono::steady_clock::now();
    EXPECT_EQ(logCount("Channel Output thread is already running"), 1u);
    std::this_thread::sleep_for(2000ms);
    EXPECT_TRUE(ChannelOutputThreadIsRunning()) << "ended less than 2.5 s after the start request";
    EXPECT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }, 3000ms));
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_GE(ended - woken, 2500ms);
    // The flag drops first; the thread then tells the outputs and logs.
    EXPECT_TRUE(eventually([this] { return logCount("RunChannelOutputThread() completed") == 1; }, 3000ms));
    EXPECT_EQ(logCount("RunChannelOutputThread() starting"), 1u);
    // The outputs were told when output started and when it stopped.
    EXPECT_EQ(records(TestOutputCall::StartingOutput).size(), 1u);
    EXPECT_EQ(records(TestOutputCall::StoppingOutput).size(), 1u);

    // Afterwards a start makes a new thread.
    StartChannelOutputThread();
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    EXPECT_EQ(logCount("RunChannelOutputThread() starting"), 2u);
}

TEST_F(OutputThreadTest, StopWakesTheThreadAndReturnsOnlyOnceItEnded) {
    // A frame period of 10 s, and again the final idle wait of 2.5 s: the
    // stop cuts either short.
    framePeriod(10000ms);
    startForcing();
    ASSERT_TRUE(eventually([this] { return sends() >= 1; }));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(StopChannelOutputThread(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_FALSE(ChannelOutputThreadIsRunning());
    // Everything the thread does ends before the stop returns.
    EXPECT_EQ(records(TestOutputCall::StoppingOutput).size(), 1u);

    StopForcingChannelOutput();
    forcing--;
    StartChannelOutputThread();
    std::this_thread::sleep_for(200ms);  // into the final idle wait
    before = std::chrono::steady_clock::now();
    EXPECT_EQ(StopChannelOutputThread(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_EQ(records(TestOutputCall::StoppingOutput).size(), 2u);
}

TEST_F(OutputThreadTest, TheEngineAndOutputsMayGoTheMomentTheStopReturns) {
    // Passes as fast as they come, each touching the engine and the
    // outputs; the sanitizers catch any pass that outlives the stop.
    framePeriod(1ms);
    for (int round = 0; round < 20; round++) {
        startForcing();
        ASSERT_TRUE(
            eventually([this, round] { return records(TestOutputCall::StartingOutput).size() > size_t(round); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        ASSERT_EQ(StopChannelOutputThread(), 0);
        StopForcingChannelOutput();
        forcing--;
        const size_t recorded = ReadTestOutputRecords(recordFile()).size();
        sequence = nullptr;
        engine.reset();
        CloseChannelOutputs();
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        sequence = engine.get();
        InitializeChannelOutputs();
        // Close is the last call the old output saw.
        const auto all = ReadTestOutputRecords(recordFile());
        ASSERT_GT(all.size(), recorded);
        EXPECT_EQ(all[recorded].call, TestOutputCall::Close);
        EXPECT_EQ(all[recorded - 1].call, TestOutputCall::StoppingOutput);
    }
}

TEST_F(OutputThreadTest, ForceSendsAFrameAtOnce) {
    framePeriod(1000ms);
    startForcing();
    ASSERT_TRUE(eventually([this] { return sends() == 1; }));
    std::this_thread::sleep_for(100ms);
    ForceChannelOutputNow();
    ASSERT_TRUE(eventually([this] { return sends() == 2; }, 500ms)) << "the frame waited for its period of 1 s";
    const auto sent = records(TestOutputCall::SendData);
    EXPECT_LT(sent[1].monotonicNs - sent[0].monotonicNs, 600000000u);
    EXPECT_TRUE(eventually([this] { return log().find("Forced output") != std::string::npos; }));

    // A forced frame also wakes a thread from its final idle wait.
    StopForcingChannelOutput();
    forcing--;
    ASSERT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }, 10000ms));
    StartChannelOutputThread();
    const size_t before = sends();
    std::this_thread::sleep_for(300ms);  // its idle passes are done: in the final wait
    const size_t idle = sends();
    EXPECT_LE(idle - before, 2u);
    ForceChannelOutputNow();
    EXPECT_TRUE(eventually([this, idle] { return sends() > idle; }, 1000ms));
}

// A show that starts while the thread sleeps out a bridging period of 50 ms
// gets its first frame one of its own periods after the sleep began, not
// at the end of the longer one: a late start would leave the show behind
// its clock from the first frame, and the thread would steer a show that
// nothing had disturbed.
TEST_F(OutputThreadTest, ANewFrameRateTimesTheFrameBeingWaitedFor) {
    const auto clock = std::make_shared<LockstepOutputClock>();
    SetChannelOutputThreadClock(clock);
    writeSequence("fast.vseq", 100, 25);
    StartChannelOutputThread();
    const std::optional<OutputThreadClock::TimePoint> bridging = clock->awaitSleep();
    ASSERT_TRUE(bridging);
    EXPECT_EQ(*bridging, LockstepOutputClock::START + 50ms);

    const uint64_t sleeps = clock->sleeps();
    const size_t sent = sends();
    ASSERT_EQ(engine->OpenSequenceFile("fast.vseq", 0, -1), 1);
    ASSERT_TRUE(engine->StartSequence());
    const std::optional<OutputThreadClock::TimePoint> firstFrame = clock->awaitSleep(sleeps);
    ASSERT_TRUE(firstFrame) << "the thread slept on to the end of the bridging period";
    EXPECT_EQ(*firstFrame, LockstepOutputClock::START + 25ms);

    clock->advanceTo(*firstFrame);
    const std::optional<OutputThreadClock::TimePoint> secondFrame = clock->awaitSleep();
    ASSERT_TRUE(secondFrame);
    EXPECT_EQ(*secondFrame, LockstepOutputClock::START + 50ms);
    const std::vector<TestOutputRecord> frames = records(TestOutputCall::SendData);
    ASSERT_EQ(frames.size(), sent + 1);
    EXPECT_EQ(frames.back().firstWord, 0u);
}

TEST_F(OutputThreadTest, ABlankReachesTheOutputsWhetherTheThreadRunsOrNot) {
    // No thread: the engine sends the blank itself.
    EXPECT_FALSE(RequestChannelOutputPass());
    sequence->SendBlankingData();
    EXPECT_EQ(sends(), 1u);

    // A thread in its final idle wait is woken to send it.
    StartChannelOutputThread();
    std::this_thread::sleep_for(300ms);
    const size_t idle = sends();
    sequence->SendBlankingData();
    EXPECT_TRUE(eventually([this, idle] { return sends() > idle; }, 1000ms));

    // A stopped thread takes no more requests.
    ASSERT_EQ(StopChannelOutputThread(), 0);
    EXPECT_FALSE(RequestChannelOutputPass());
}

TEST_F(OutputThreadTest, ABridgingIntervalOfZeroFallsBackToFiftyMs) {
    useSettings({{"E131BridgingInterval", "0"}});
    StartChannelOutputThread();
    EXPECT_EQ(logCount("E131BridgingInterval 0 ms is outside 1 to 60000 ms; using 50 ms"), 1u);
    // Bridge data keeps the thread sending at the bridging period, where a
    // period of 0 would send as fast as it can.
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sequence->SetBridgeData(data, 0, 8, GetTimeMS() + 60000);
    const size_t before = sends();
    std::this_thread::sleep_for(500ms);
    const size_t sent = sends() - before;
    EXPECT_GE(sent, 3u);
    EXPECT_LE(sent, 15u);
}

TEST_F(OutputThreadTest, DisabledOutputGetsNoFrames) {
    framePeriod(10ms);
    startForcing();
    ASSERT_TRUE(eventually([this] { return sends() >= 3; }));
    DisableChannelOutput();
    EXPECT_EQ(ChannelOutputThreadIsEnabled(), 0);
    std::this_thread::sleep_for(50ms);  // a pass under way may still send
    const size_t disabled = sends();
    const size_t prepared = records(TestOutputCall::PrepData).size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sends(), disabled);
    EXPECT_GT(records(TestOutputCall::PrepData).size(), prepared) << "frames are still prepared";
    EnableChannelOutput();
    EXPECT_TRUE(eventually([this, disabled] { return sends() >= disabled + 3; }));
    EXPECT_TRUE(log().find("DisableChannelOutput()") != std::string::npos);
    EXPECT_TRUE(log().find("EnableChannelOutput()") != std::string::npos);
}

TEST_F(OutputThreadTest, RemoteWithoutMasterOrDataEndsAfterItsStartWait) {
    useSettings({{"vyrMode", "remote"}});
    ResetMasterPosition();
    const auto started = std::chrono::steady_clock::now();
    StartChannelOutputThread();
    ASSERT_TRUE(eventually([] { return !ChannelOutputThreadIsRunning(); }, 5000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(sends(), 0u);

    // With the master's position known it runs and sends.
    UpdateMasterPosition(0);
    StartChannelOutputThread();
    EXPECT_TRUE(eventually([this] { return sends() >= 1; }, 1000ms));
}

} // namespace
