#include "mediaoutput/mediaoutput.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;

namespace {

std::atomic<int> currentVolume{70};
// Held over storing a volume and applying it, so that concurrent changes
// leave the sound card at the volume stored last.
std::mutex volumeLock;

// The control is one argument of amixer's; one that starts with '-' would be
// read as an option.
bool usableMixerControl(const std::string& control) {
    return !startsWith(control, "-") && !HasControlCharacter(control);
}

void applyToSoundCard(int volume) {
    const int card = getSettingInt("AudioOutput");
    const std::string control = getSetting("AudioMixerDevice");
    if (!usableMixerControl(control)) {
        LogErr(Loggers::MediaOut,
               "Not setting the sound card's volume: the mixer control \"%s\" (setting AudioMixerDevice) must not "
               "start with '-' or hold control characters\n",
               escapeForLog(control).c_str());
        return;
    }
    char level[16];
    snprintf(level, sizeof(level), "%.2f%%", (double)volume);
    const std::vector<std::string> argv = {"amixer", "set", "-c", std::to_string(card), control, "--", level};
    LogDebug(Loggers::Setting, "Calling amixer to set the volume: amixer set -c %d '%s' -- %s \n", card,
             control.c_str(), level);
    const std::string amixer = SystemPath("/usr/bin/amixer");
    const int status = RunProgramAndWait(amixer, argv, QuietOutput::Yes);
    if (status > 0) {
        LogWarn(Loggers::MediaOut,
                "%s could not set the volume of card %d, control \"%s\" (exit status %d); check the settings "
                "AudioOutput and AudioMixerDevice\n",
                amixer.c_str(), card, control.c_str(), status);
    }
}

} // namespace

void setVolume(int volume) {
    volume = std::clamp(volume, 0, 100);
    std::lock_guard<std::mutex> guard(volumeLock);
    currentVolume = volume;
    LogDebug(Loggers::Setting, "Volume change: %d \n", volume);
    applyToSoundCard(volume);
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
