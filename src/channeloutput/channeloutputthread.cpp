#include "channeloutput/channeloutputthread.h"

#include <atomic>

#include "base/log.h"

namespace {
std::atomic<bool> threadRunning{false};
std::atomic<int> outputForced{0};
std::atomic<int> outputFrames{1};
std::atomic<float> refreshRate{20.0f};
} // namespace

void StartChannelOutputThread() {
    if (!threadRunning.exchange(true)) {
        LogDebug(Loggers::ChannelOut, "Channel output thread started\n");
    }
}

void StopChannelOutputThread() {
    if (threadRunning.exchange(false)) {
        LogDebug(Loggers::ChannelOut, "Channel output thread stopped\n");
    }
}

bool ChannelOutputThreadIsRunning() {
    return threadRunning.load();
}

void ForceChannelOutputNow() {
    outputForced++;
}

void EnableChannelOutput() {
    LogDebug(Loggers::ChannelOut, "Channel output enabled\n");
    outputFrames = 1;
}

void DisableChannelOutput() {
    LogDebug(Loggers::ChannelOut, "Channel output disabled\n");
    outputFrames = 0;
}

int ChannelOutputThreadIsEnabled() {
    return outputFrames.load();
}

void SetChannelOutputRefreshRate(float framesPerSecond) {
    refreshRate = framesPerSecond;
}

float GetChannelOutputRefreshRate() {
    return refreshRate.load();
}
