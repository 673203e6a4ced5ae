#include "mediaoutput/mediaoutput.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "base/settings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;

namespace {
std::atomic<int> currentVolume{70};
}

void setVolume(int volume) {
    currentVolume = std::clamp(volume, 0, 100);
    LogDebug(Loggers::MediaOut, "Volume set to %d\n", currentVolume.load());
}

int getVolume() {
    return currentVolume;
}

void InitMediaOutput() {
    int volume = getSettingInt("volume");
    setVolume(volume < 0 ? 70 : volume);
}

void CleanupMediaOutput() {
    mediaOutputStatus.status = 0;
}
