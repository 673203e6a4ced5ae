#include "channeloutput/channeloutputthread.h"

#include <atomic>

#include "base/log.h"

namespace {
std::atomic<bool> threadRunning{false};
std::atomic<int> outputForced{0};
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
