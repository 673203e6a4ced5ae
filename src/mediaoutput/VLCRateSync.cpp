/*
 * Turns the gap between the local and the master's position into playback rate changes or a jump.
 * Each call to adjust compares the two positions and then resets the rate, seeks, waits or hands
 * over to step, which moves the rate towards a number of 2 % steps. The rate, step count and last
 * difference carry over between calls, so one object must stay with one player.
 */
#include "mediaoutput/VLCRateSync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/log.h"

namespace {
constexpr float MIN_RATE = 0.5f;
constexpr float MAX_RATE = 2.0f;

int thousandths(float value) {
    return int(value * 1000.0f);
}
} // namespace

// The rate is set to exactly 1.0 because steps do not undo each other: 0.98 × 1.02 is 0.9996.
void VLCRateSync::giveNormalRate(int diff, PlaybackRateControl& player) {
    player.setRate(1.0f);
    rate = 1.0f;
    lastDiff = diff;
    rateDiff = 0;
}

void VLCRateSync::adjust(float local, bool playing, float master, PlaybackRateControl& player) {
    if (local < 0.01f) {
        LogDebug(Loggers::MediaOut, "Can't adjust speed if not playing yet (%0.3f/%0.3f)\n", master, local);
        return;
    }
    if (local > 1.0f && !playing) {
        LogDebug(Loggers::MediaOut, "Can't adjust speed if beyond end of media (%0.3f/%0.3f)\n", master, local);
        return;
    }
    const int diff = thousandths(local) - thousandths(master);  // positive: this system is ahead
    const int absDiff = std::abs(diff);
    if (absDiff > 3000 || local < 1.0f) {
        LogDebug(Loggers::MediaOut, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, master, local, rate);
    } else {
        LogExcess(Loggers::MediaOut, "Diff: %d\tMaster: %0.3f  Local: %0.3f  Rate: %0.3f\n", diff, master, local,
                  rate);
    }
    // A last difference of 0 belongs to neither side and never counts as a flip.
    const bool flipped = (lastDiff < 0 && diff >= 0) || (lastDiff > 0 && diff < 0);
    if (flipped && rate != 1.0f) {
        LogDebug(Loggers::MediaOut, "Diff: %d\tFlipped, reset speed to normal\t(%0.3f)\n", diff, 1.0);
        giveNormalRate(diff, player);
    } else if (absDiff <= 29) {
        if (rate != 1.0f) {
            LogDebug(Loggers::MediaOut, "Diff: %d\tVery close, use normal rate\t(%0.3f)\n", diff, 1.0);
            giveNormalRate(diff, player);
        }
    } else if (absDiff > 10000) {
        LogDebug(Loggers::MediaOut, "Diff: %d\tVery far, jumping to: %0.3f\t(currently at %0.3f)\n", diff, master,
                 local);
        player.setTimeMs(std::llround(double(master) * 1000.0));
        // The old difference means nothing after the jump; -1 is also the initial value.
        giveNormalRate(-1, player);
    } else if (absDiff <= 99 && lastDiff == 0) {
        LogDebug(Loggers::MediaOut, "Diff: %d\tVery close but could be transient, wait till next time\n", diff);
        // Being nonzero now, it lets the next call go on to step if the gap remains.
        lastDiff = diff;
    } else {
        step(diff, local, player);
    }
}

void VLCRateSync::step(int diff, float local, PlaybackRateControl& player) {
    const int absDiff = std::abs(diff);
    // A gap of 500 ms asks for 10 steps at 5 s into the media, but for 5 steps at 20 s.
    const float steps = local > 10.0f ? std::min(absDiff / 100.0f, 10.0f) : std::min(absDiff / 50.0f, 20.0f);
    const int target = (diff >= 0 ? 1 : -1) * int(std::lround(steps));
    LogExcess(Loggers::MediaOut, "Diff: %d\trateDiffI: %d  data->rateDiff: %d\n", diff, target, rateDiff);
    if (target == rateDiff) {
        LogExcess(Loggers::MediaOut, "Diff: %d\tno rate change\n", diff);
        return;
    }
    float newRate = rate;
    // Steps compound on the current rate: going from 0 to -3 gives 1.02³, about 1.061.
    if (rateDiff > target) {
        for (int i = target; i < rateDiff; i++) {
            newRate = float(double(newRate) * 1.02);
        }
        LogDebug(Loggers::MediaOut, "Diff: %d\tSpeedUp  %0.3f/%0.3f [goal/current]\n", diff, newRate, rate);
    } else {
        for (int i = rateDiff; i < target; i++) {
            newRate = float(double(newRate) * 0.98);
        }
        LogDebug(Loggers::MediaOut, "Diff: %d\tSlowDown %0.3f/%0.3f [goal/current]\n", diff, newRate, rate);
    }
    // Stops at normal speed instead of passing it: from 1.0404 two slower steps would give 0.9992,
    // so 1.0 is used.
    const bool crossed = (newRate > 1.0f && rate < 1.0f) || (newRate < 1.0f && rate > 1.0f);
    if (crossed) {
        rateDiff = 0;
        newRate = 1.0f;
    }
    LogExcess(Loggers::MediaOut, "Diff: %d\toldDiff: %d\tnewRate: %0.3f oldRate: %0.3f\n", diff, lastDiff, newRate,
              rate);
    if (!crossed) {
        if (newRate > MAX_RATE || newRate < MIN_RATE) {
            const float limit = newRate > MAX_RATE ? MAX_RATE : MIN_RATE;
            newRate = limit;
            if (thousandths(rate) == thousandths(limit)) {
                lastDiff = diff;
                return;
            }
        }
    }
    // Changes below a thousandth are not sent, and rate keeps the value the player really has.
    if (thousandths(newRate) == thousandths(rate)) {
        lastDiff = diff;
        return;
    }
    LogDebug(Loggers::MediaOut, "Diff: %d\tlibvlc_media_player_set_rate\t(%0.3f)\n", diff, newRate);
    player.setRate(newRate);
    rate = newRate;
    rateDiff = newRate == 1.0f ? 0 : target;
    lastDiff = diff;
}
