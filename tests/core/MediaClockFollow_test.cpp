// The output thread follows a media clock that runs fast or slow against its
// own. Time is virtual and moved by the test, so every run compares the same
// frames at the same moments.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/LockstepOutputClock.h"
#include "core/OutputThreadFixture.h"

namespace {

using TimePoint = OutputThreadClock::TimePoint;

constexpr int STEP_MS = 50;
constexpr auto MEDIA_REPORT_INTERVAL = 10ms;
constexpr auto SHOW = 20s;

// The show from `start` to `end`: each pass of the thread at its deadline,
// and between passes the media player's position every 10 ms, running at
// `rate` times the thread's clock. `worstOff` is the largest difference
// between the frames sent and the media position at any report.
void play(LockstepOutputClock& clock, TimePoint start, TimePoint end, double rate, int& worstOff) {
    for (TimePoint report = start; report <= end;) {
        const std::optional<TimePoint> due = clock.awaitSleep();
        ASSERT_TRUE(due) << "the output thread stopped making passes";
        if (*due <= report) {
            // The read-ahead thread works in real time: a moment for it to
            // keep its frames ready, so that no frame has to be repeated.
            std::this_thread::sleep_for(2ms);
            clock.advanceTo(*due);
        } else {
            clock.advanceTo(report);
            const float media = float(rate * std::chrono::duration<double>(report - start).count());
            CalculateNewChannelOutputDelay(media);
            worstOff = std::max(worstOff, std::abs(int(channelOutputFrame.load()) - int(media * 1000.0f / STEP_MS)));
            report += MEDIA_REPORT_INTERVAL;
        }
    }
}

// The frames sent less the frames the media position asks for, at each of
// the thread's comparisons, from its log.
std::vector<int> comparedDifferences(const std::string& log) {
    std::vector<int> differences;
    for (const std::string& line : split(log, '\n')) {
        int diff = 0;
        const size_t at = line.find("Media Position: ");
        if (at != std::string::npos &&
            sscanf(line.c_str() + at, "Media Position: %*f, Offset: %*f, Frames Sent: %*d, Expected: %*d, Diff: %d",
                   &diff) == 1) {
            differences.push_back(diff);
        }
    }
    return differences;
}

// A media clock 2 % fast or slow. The thread compares every 20 frames, by
// which the clocks have drifted 0.4 frames further apart, and once a
// comparison reads two frames it steers by 1 % of the period for each frame
// read, enough to stop the drift. Each side of a comparison is a whole
// number of frames, so a reading is the real difference rounded up or down:
// a comparison that lands just before the frame counter steps reads one
// more, and the rule holds every reading within three frames. Where the
// comparisons land depends on the last one made (a media file started after
// another is compared at once), so the test holds the rule's bound, not the
// readings of one run; on virtual time the result never depends on the
// machine's load.
TEST_F(OutputThreadTest, FramesFollowAMediaClockTwoPercentOff) {
    constexpr int MAX_FRAMES_OFF = 3;
    const auto clock = std::make_shared<LockstepOutputClock>();
    SetChannelOutputThreadClock(clock);
    writeSequence("media.vseq", 1000, STEP_MS);
    for (const double rate : {1.02, 0.98}) {
        SCOPED_TRACE(rate);
        const size_t logStart = log().size();
        const size_t steeredBefore = logCount("newLightDelay");
        ASSERT_EQ(engine->OpenSequenceFile("media.vseq", 0, -1), 1);
        // The pass the open started is over before the show begins.
        ASSERT_TRUE(clock->awaitSleep());
        ResetChannelOutputFrameNumber();
        ASSERT_TRUE(engine->StartSequence());
        const TimePoint start = clock->now();
        int worstOff = 0;
        ASSERT_NO_FATAL_FAILURE(play(*clock, start, start + SHOW, rate, worstOff));
        engine->CloseSequenceFile();
        ASSERT_EQ(StopChannelOutputThread(), 0);

        const std::vector<int> differences = comparedDifferences(log().substr(logStart));
        EXPECT_GE(differences.size(), 19u);
        for (size_t i = 0; i < differences.size(); i++) {
            EXPECT_LE(std::abs(differences[i]), MAX_FRAMES_OFF) << "comparison " << i;
        }
        EXPECT_LE(worstOff, MAX_FRAMES_OFF);
        EXPECT_GT(logCount("newLightDelay"), steeredBefore) << "the clocks drifted apart and were never steered together";
    }
}

} // namespace
