/*
 * Checks that a plain MediaOutputBase answers each call without playing, and that copying or
 * assigning a MediaOutputStatus carries over the fields set on it.
 */
#include <gtest/gtest.h>

#include "mediaoutput/mediaoutput.h"

namespace {

TEST(MediaOutputBaseTest, BaseOutputPlaysNothing) {
    MediaOutputBase output;
    EXPECT_EQ(output.Start(0), 0);
    EXPECT_EQ(output.Stop(), 0);
    EXPECT_EQ(output.Process(), 0);
    EXPECT_EQ(output.AdjustSpeed(12.5f), 1);
    EXPECT_EQ(output.IsPlaying(), 0);
    EXPECT_EQ(output.Close(), 1);
    // Closing again gives the same answer, so a repeated close is harmless.
    EXPECT_EQ(output.Close(), 1);
}

TEST(MediaOutputStatusTest, CopyTakesTheWholeRecord) {
    MediaOutputStatus playing;
    playing.status = 1;
    playing.setElapsed(61.25f);
    playing.setRemaining(3.5f);
    playing.minutesTotal = 1;
    playing.secondsTotal = 4;
    playing.setActiveVideoOutput("HDMI-A-1");
    playing.mediaLoading = true;

    MediaOutputStatus saved(playing);
    // Resets the record first, so that the values checked after the assignment can only have come
    // from the saved copy.
    playing = MediaOutputStatus();
    EXPECT_EQ(playing.status, 0);
    playing = saved;
    EXPECT_EQ(playing.status, 1);
    EXPECT_EQ(playing.secondsElapsed, 61);
    // The fraction is kept in hundredths: 61.25 seconds become 61 and 25.
    EXPECT_EQ(playing.subSecondsElapsed, 25);
    EXPECT_FLOAT_EQ(playing.mediaSeconds, 61.25f);
    EXPECT_EQ(playing.secondsRemaining, 3);
    EXPECT_EQ(playing.subSecondsRemaining, 50);
    EXPECT_EQ(playing.minutesTotal, 1);
    EXPECT_EQ(playing.secondsTotal, 4);
    EXPECT_EQ(playing.activeVideoOutput(), "HDMI-A-1");
    EXPECT_TRUE(playing.mediaLoading);
}

} // namespace
