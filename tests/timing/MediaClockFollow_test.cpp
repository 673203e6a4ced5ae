// The output thread follows a media clock that runs fast or slow against
// the machine's. It runs alone: on a machine full of other tests a frame pass
// can come late by more than the two frames it is allowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/OutputThreadFixture.h"

namespace {

// A media clock that runs 2 % fast or slow against the machine's: at each
// of the thread's comparisons (every 20 frames) the frames sent stay within
// three of the media position, where without corrections 2 % of 5 s at 50 fps
// would put them 5 apart. The thread corrects once the difference reaches
// two frames; both sides of a comparison are whole frames, so one that
// catches the frame counter just before its step reads one more.
TEST_F(OutputThreadTest, FramesFollowAMediaClockTwoPercentOff) {
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer a frame pass takes longer than the step, so the
    // clock cannot be followed; the unsanitized builds check it.
    GTEST_SKIP() << "frame timing is checked in the other builds";
#endif
    constexpr int STEP_MS = 20;
    constexpr int MAX_FRAMES_OFF = 3;
    writeSequence("media.vseq", 1000, STEP_MS);
    for (const double rate : {1.02, 0.98}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(engine->OpenSequenceFile("media.vseq", 0, -1), 1);
        ResetChannelOutputFrameNumber();
        ASSERT_TRUE(engine->StartSequence());
        const size_t logStart = log().size();
        const auto start = std::chrono::steady_clock::now();
        int worstSample = 0;
        for (;;) {
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (wall > 5.0) {
                break;
            }
            const float media = float(wall * rate);
            CalculateNewChannelOutputDelay(media);
            const int off = int(channelOutputFrame.load()) - int(media * 1000.0f / STEP_MS);
            worstSample = std::max(worstSample, std::abs(off));
            std::this_thread::sleep_for(10ms);
        }
        engine->CloseSequenceFile();

        const std::vector<std::string> lines = split(log().substr(logStart), '\n');
        int checks = 0;
        int corrections = 0;
        for (const std::string& line : lines) {
            float media = 0;
            int sent = 0, expected = 0, diff = 0;
            const size_t at = line.find("Media Position: ");
            if (at != std::string::npos &&
                sscanf(line.c_str() + at, "Media Position: %f, Offset: %*f, Frames Sent: %d, Expected: %d, Diff: %d",
                       &media, &sent, &expected, &diff) == 4) {
                checks++;
                EXPECT_LE(std::abs(diff), MAX_FRAMES_OFF) << line;
            }
            corrections += line.find("newLightDelay") != std::string::npos;
        }
        EXPECT_GE(checks, 10);
        EXPECT_GE(corrections, 1) << "the clocks drifted apart and were never corrected";
        EXPECT_LE(worstSample, MAX_FRAMES_OFF);
    }
}

} // namespace
