#pragma once

#include <cstdint>

// What the rate correction changes on a player.
class PlaybackRateControl {
public:
    virtual ~PlaybackRateControl() = default;
    virtual void setRate(float rate) = 0;
    virtual void setTimeMs(int64_t ms) = 0;
};

// Keeps a remote's player on its master's position: nudges the playback
// rate in steps of 2 % (at most 20 steps, 10 once past the first ten
// seconds), back to normal speed when the two positions meet or cross, and
// jumps when they are more than ten seconds apart. Small differences seen
// right after a reset may be jitter and are only confirmed on the next call.
class VLCRateSync {
public:
    // `localSeconds` is where the player is, `playing` whether its media has
    // not yet ended.
    void adjust(float localSeconds, bool playing, float masterSeconds, PlaybackRateControl& player);

    float currentRate() const { return rate; }
    int lastDifference() const { return lastDiff; }
    int rateSteps() const { return rateDiff; }

private:
    void giveNormalRate(int diff, PlaybackRateControl& player);
    void step(int diff, float localSeconds, PlaybackRateControl& player);

    float rate = 1.0f;   // last given to the player
    int lastDiff = -1;   // ms, of the last call that changed or confirmed the state
    int rateDiff = 0;    // 2 % steps in force; positive is slower
};
