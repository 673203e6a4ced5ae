// Read-ahead, pause and steps, seeking, and readers that are late or fail.

#include "SequenceTestSupport.h"

namespace seqtest {
namespace {

// Plays numbered fake frames pass by pass and checks which number lands in the buffer. The
// engine's read-ahead thread fetches from a script shared with the test, which can hold, delay or
// fail a frame and counts the requests. Reading ahead begins at the open, so holds and failures
// are set before it; start() and the passes follow. Where a test needs a fetch at a known point,
// it waits for the script to report it instead of guessing with a sleep.
class SequencePlayback : public SequenceTest {
protected:
    // Opens and starts a fake file of `frames` frames.
    std::shared_ptr<ReaderScript> play(uint32_t frames, int stepTime = 20) {
        auto reader = useFakeReader("show.vseq", frames, stepTime);
        // EXPECT, not ASSERT: gtest's ASSERT macros return without a value, which does not compile
        // in a function that returns one.
        EXPECT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
        start();
        return reader;
    }
    // Waits until the read-ahead thread has cached `frame` (it caches a
    // frame before it asks for the next).
    bool waitUntilCached(uint32_t frame) {
        for (int i = 0; i < 500 && script->requestsOf(frame + 1) == 0; i++) {
            std::this_thread::sleep_for(2ms);
        }
        // Asks again after the loop, so a request that came during the last sleep still counts.
        return script->requestsOf(frame + 1) != 0;
    }
};

TEST_F(SequencePlayback, PauseStepAndStepBack) {
    play(100);
    ASSERT_TRUE(passUntil(3));
    seq().ToggleSequencePause();
    EXPECT_TRUE(seq().SequenceIsPaused());
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(pass(), 3u);
    seq().SingleStepSequence();
    EXPECT_EQ(pass(), 4u) << "one step forward";
    EXPECT_EQ(pass(), 4u);
    seq().SingleStepSequenceBack();
    EXPECT_EQ(pass(), 4u) << "a step back shows the current frame once more";
    seq().SingleStepSequence();
    EXPECT_EQ(pass(), 5u);
    seq().ToggleSequencePause();
    EXPECT_EQ(pass(), 6u);
    // Repeated frames add no time: frame 6 at 20 ms a frame gives 120.
    EXPECT_EQ(seq().GetStatusSnapshot().msElapsed, 120);
}

TEST_F(SequencePlayback, SeekForwardUsesTheCacheAndBackwardReadsAgain) {
    captureLog();
    play(200);
    ASSERT_TRUE(passUntil(5));
    // Without this wait the seek could overtake the read-ahead, and the test would say nothing
    // about cached frames.
    ASSERT_TRUE(waitUntilCached(30));
    seq().SeekSequenceFile(30);
    EXPECT_EQ(pass(), 30u);
    EXPECT_EQ(pass(), 31u);
    EXPECT_EQ(script->requestsOf(30), 1u) << "a cached frame is not read again";

    seq().SeekSequenceFile(10);
    EXPECT_EQ(pass(), 10u);
    EXPECT_EQ(pass(), 11u);
    // Frame 10 was played on the way to 30 and is no longer cached, so going back costs a second
    // request.
    EXPECT_EQ(script->requestsOf(10), 2u);
    EXPECT_NE(logText().find("Seeking to 10.   Last read is "), std::string::npos);

    seq().SeekSequenceFile(11);
    EXPECT_EQ(pass(), 11u) << "a seek to the current frame plays it again";
    EXPECT_EQ(pass(), 12u);
}

TEST_F(SequencePlayback, FrequentEarlySeeksInRemoteModeWarnFromTheSeventh) {
    const std::string warning = "Multiple Frame Skips During Playback - Likely Slow Network";
    fake.mode = REMOTE_MODE;
    play(300);
    pass();
    // Frame 95 is never in the cache when asked for, so every one of these
    // seeks really moves the read.
    for (int early = 1; early <= 6; early++) {
        seq().SeekSequenceFile(95);
        seq().SeekSequenceFile(200);  // from frame 100 on, seeks do not count
    }
    EXPECT_FALSE(hasWarning(warning));
    // The seventh seek below frame 100; the six before it left no warning.
    seq().SeekSequenceFile(95);
    EXPECT_TRUE(hasWarning(warning));
}

TEST_F(SequencePlayback, SeekWhileNothingRunsOnlyLogs) {
    captureLog();
    useFakeReader("show.vseq", 50);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    seq().SeekSequenceFile(20);  // opened, not started
    EXPECT_NE(logText().find("No sequence is running"), std::string::npos);
    start();
    // The ignored seek leaves no trace: the first pass after start() gives frame 1, not one near
    // 20.
    EXPECT_EQ(pass(), 1u);
}

TEST_F(SequencePlayback, ALateReaderRepeatsAFrameAndLosesOneLater) {
    auto reader = useFakeReader("show.vseq", 100, 50);
    // Set before the open, or the read-ahead could already be past frame 5.
    reader->hold(5);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    ASSERT_TRUE(passUntil(4));
    ASSERT_TRUE(reader->waitUntilHeldIn(5));
    EXPECT_EQ(pass(), 4u) << "the previous frame goes out once more";
    EXPECT_EQ(pass(), 4u);
    reader->release(5);
    EXPECT_EQ(pass(), 5u) << "the frame that was being fetched is still played";
    // Frame 5 came two passes late, so the next is 5 + 1 + 2 = 8, and 6 and 7 are never requested.
    EXPECT_EQ(pass(), 8u) << "two frames left out for the two late passes";
    EXPECT_EQ(reader->requestsOf(6), 0u);
    EXPECT_EQ(reader->requestsOf(7), 0u);
    EXPECT_EQ(pass(), 9u);
}

TEST_F(SequencePlayback, ASeekDuringAFetchDropsTheFetchedFrame) {
    auto reader = useFakeReader("show.vseq", 100, 50);
    reader->hold(5);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    ASSERT_TRUE(passUntil(2));
    ASSERT_TRUE(reader->waitUntilHeldIn(5));
    seq().SeekSequenceFile(20);
    // The fetch of frame 5 returns only after the seek, so its result belongs to the old position
    // and must not be shown.
    reader->release(5);
    EXPECT_EQ(pass(), 20u);
    EXPECT_EQ(pass(), 21u);
    EXPECT_EQ(reader->requestsOf(5), 1u);
}

TEST_F(SequencePlayback, UnreadableFramesAreSkippedWherever) {
    // The very first frame, the one right after it, and one in mid-play.
    for (uint32_t failing : {0u, 1u, 5u}) {
        SCOPED_TRACE(failing);
        auto reader = useFakeReader("show.vseq", 50);
        reader->setFailing(failing);
        ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
        start();
        std::vector<uint32_t> shown;
        for (int p = 0; p < 20 && (shown.empty() || shown.back() < failing + 2); p++) {
            uint32_t frame = pass();
            // A blank buffer also reads as frame 0, so the number alone cannot tell it from a real
            // frame 0; the mark in channels 4-7 can.
            if (!bufferBlank()) {
                shown.push_back(frame);
            }
        }
        ASSERT_FALSE(shown.empty());
        EXPECT_GE(shown.back(), failing + 2) << "playback goes on past the unreadable frame";
        EXPECT_EQ(std::count(shown.begin(), shown.end(), failing), 0);
        seq().CloseSequenceFile();
    }
}

TEST_F(SequencePlayback, AFailingFrameIsRetriedAboutOnceAFrameTime) {
    auto reader = useFakeReader("show.vseq", 50, 20);
    reader->setFailing(1);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);  // opened: read ahead, not played
    // About 15 frame times of 20 ms; the bounds of 2 and 40 leave wide room for a slow or busy
    // machine.
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(reader->requestsOf(1), 2u) << "it is tried again";
    EXPECT_LE(reader->requestsOf(1), 40u) << "but not in a tight loop";
}

TEST_F(SequencePlayback, AReaderSlightlySlowerThanRealTimeKeepsPlaying) {
    auto reader = useFakeReader("show.vseq", 1000, 20);
    // At 25 ms a frame, the 1200 ms of the loop allow about 48 reads for 60 passes, so some frames
    // must repeat or be left out.
    reader->setDelay(25ms);
    ASSERT_EQ(seq().OpenSequenceFile("show.vseq", 0, -1), 1);
    start();
    // A set counts a repeated frame once, and its last element is the furthest frame reached.
    std::set<uint32_t> shown;
    auto tick = std::chrono::steady_clock::now();
    for (int p = 0; p < 60; p++) {
        shown.insert(pass());
        // The deadline moves by a fixed step, so time spent inside pass() does not add up and slow
        // the playback clock.
        tick += 20ms;
        std::this_thread::sleep_until(tick);
    }
    EXPECT_GE(shown.size(), 20u) << "frames keep coming, with a few left out";
    EXPECT_GE(*shown.rbegin(), 30u) << "and playback keeps its time";
}

} // namespace
} // namespace seqtest
