// The rate correction toward the master, against a player that records
// what it is told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediaoutput/VLCRateSync.h"

namespace {

class RecordingPlayer : public PlaybackRateControl {
public:
    void setRate(float rate) override { calls.push_back("rate " + std::to_string(rate)); }
    void setTimeMs(int64_t ms) override { calls.push_back("time " + std::to_string(ms)); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
};

// `steps` 2 % steps from normal speed, computed as the correction does.
float stepped(float factor, int steps) {
    float value = 1.0f;
    for (int i = 0; i < steps; i++) {
        value = float(double(value) * factor);
    }
    return value;
}

std::string rate(float value) {
    return "rate " + std::to_string(value);
}

struct Step {
    float local;
    float master;
    std::vector<std::string> calls;  // what the player is told
    float rate;                      // the rate in force afterwards
    int lastDiff;
    int steps;
};

void play(const std::vector<Step>& steps, bool playing = true) {
    VLCRateSync sync;
    RecordingPlayer player;
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        SCOPED_TRACE("call " + std::to_string(i + 1));
        sync.adjust(s.local, playing, s.master, player);
        EXPECT_EQ(player.take(), s.calls);
        EXPECT_FLOAT_EQ(sync.currentRate(), s.rate);
        EXPECT_EQ(sync.lastDifference(), s.lastDiff);
        EXPECT_EQ(sync.rateSteps(), s.steps);
    }
}

TEST(VLCRateSync, SlowsDownSpeedsUpAndResetsWhenThePositionsCross) {
    const float twoSlower = float(double(float(0.98 * 1.0)) * 0.98);
    const float oneBack = float(double(twoSlower) * 1.02);
    play({
        {12.5f, 12.48f, {}, 1.0f, -1, 0},                  // 20 ms: close enough
        {12.0f, 11.8f, {rate(twoSlower)}, twoSlower, 200, 2},  // 200 ms ahead past 10 s: two steps
        {13.0f, 12.92f, {rate(oneBack)}, oneBack, 80, 1},      // 80 ms: one step
        {14.0f, 14.04f, {rate(1.0f)}, 1.0f, -40, 0},           // crossed
    });
}

TEST(VLCRateSync, JumpsWhenFarApartAndWaitsOutATransient) {
    play({
        {30.0f, 15.0f, {"time 15000", rate(1.0f)}, 1.0f, -1, 0},
        {15.1f, 15.1f, {}, 1.0f, -1, 0},
    });
    // Early in the media a step is 50 ms: 200 ms behind is four steps faster.
    play({{5.0f, 5.2f, {rate(stepped(1.02, 4))}, stepped(1.02, 4), -200, -4}});
}

TEST(VLCRateSync, TransientDifferenceIsOnlyConfirmedAfterAReset) {
    VLCRateSync sync;
    RecordingPlayer player;
    sync.adjust(12.0f, true, 11.8f, player);   // two steps slower
    sync.adjust(12.0f, true, 12.01f, player);  // flipped: normal, lastDiff -10
    sync.adjust(12.0f, true, 12.0f, player);   // 0: flipped but at normal rate, very close
    player.take();
    ASSERT_EQ(sync.lastDifference(), -10);
    // lastDiff 0 only after a very-close reset at diff 0.
    VLCRateSync fresh;
    fresh.adjust(12.0f, true, 11.8f, player);
    fresh.adjust(12.0f, true, 12.0f, player);  // very close: normal, lastDiff 0
    player.take();
    ASSERT_EQ(fresh.lastDifference(), 0);
    fresh.adjust(12.06f, true, 12.0f, player);  // 60 ms: transient
    EXPECT_TRUE(player.take().empty());
    EXPECT_EQ(fresh.lastDifference(), 60);
    fresh.adjust(12.06f, true, 12.0f, player);  // confirmed: 0.6 steps round to one
    EXPECT_EQ(player.take(), std::vector<std::string>{rate(0.98f)});
    EXPECT_EQ(fresh.rateSteps(), 1);
}

TEST(VLCRateSync, StepsAreCappedAtTwentyEarlyAndTenLater) {
    struct Case {
        float local;
        float sign;
        int steps;
    };
    for (const Case& c : {Case{5.0f, 1.0f, 20}, Case{5.0f, -1.0f, -20}, Case{20.0f, 1.0f, 10}, Case{20.0f, -1.0f, -10}}) {
        SCOPED_TRACE(std::to_string(c.local) + " " + std::to_string(c.sign));
        VLCRateSync sync;
        RecordingPlayer player;
        for (float apart = 0.2f; apart < 9.0f; apart += 0.4f) {  // drifting ever further, short of a jump
            sync.adjust(c.local, true, c.local - c.sign * apart, player);
        }
        const float deepest = c.sign > 0 ? stepped(0.98, c.steps) : stepped(1.02, -c.steps);
        EXPECT_NEAR(sync.currentRate(), deepest, 1e-5) << "reached step by step";
        EXPECT_EQ(sync.rateSteps(), c.steps);
    }
}

TEST(VLCRateSync, NothingHappensBeforeTheStartOrAfterTheEnd) {
    VLCRateSync sync;
    RecordingPlayer player;
    sync.adjust(0.005f, true, 5.0f, player);
    sync.adjust(3.0f, false, 5.0f, player);
    EXPECT_TRUE(player.calls.empty());
    EXPECT_EQ(sync.lastDifference(), -1);
    sync.adjust(0.5f, false, 5.0f, player);  // within the first second the end is not yet trusted
    EXPECT_FALSE(player.calls.empty());
}

} // namespace
