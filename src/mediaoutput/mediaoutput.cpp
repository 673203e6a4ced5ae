/*
 * Keeps the playback status, the process-wide volume and the do-nothing defaults that players
 * inherit. A volume change is clamped, stored, given to the sound card by running amixer and then
 * handed to the current output, all while volumeLock is held. mediaOutputLock is taken inside
 * volumeLock, so code holding mediaOutputLock must not call setVolume. The numeric status fields
 * are separate atomics written one by one, so a reader gets each value whole but no snapshot of
 * them together.
 */
#include "mediaoutput/mediaoutput.h"

#include <sys/wait.h>
#include <unistd.h>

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
#include "mediaoutput/VLCOut.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;

namespace {
// Atomic so that getVolume need not wait for volumeLock, which stays held while amixer runs.
std::atomic<int> currentVolume{70};

// Whole units and hundredths of `seconds`, never negative.
void splitSeconds(float seconds, std::atomic<int>& whole, std::atomic<int>& hundredths) {
    seconds = std::max(0.0f, seconds);
    whole = int(seconds);
    // The fraction is cut, not rounded: 12.345 gives 12 and 34.
    hundredths = int((seconds - float(int(seconds))) * 100.0f);
}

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
    // 70 becomes "70.00%"; the longest text, "100.00%", takes 8 bytes with its terminator.
    char level[16];
    snprintf(level, sizeof(level), "%.2f%%", (double)volume);
    const std::vector<std::string> argv = {"amixer", "set", "-c", std::to_string(card), control, "--", level};
    LogDebug(Loggers::Setting, "Calling amixer to set the volume: amixer set -c %d '%s' -- %s \n", card,
             control.c_str(), level);
    const std::string amixer = SystemPath("/usr/bin/amixer");
    const int status = RunProgramAndWait(amixer, argv, {.discardOutput = true});
    if (status > 0) {
        LogWarn(Loggers::MediaOut,
                "%s could not set the volume of card %d, control \"%s\" (exit status %d); check the settings "
                "AudioOutput and AudioMixerDevice\n",
                amixer.c_str(), card, control.c_str(), status);
    }
}

} // namespace

void MediaOutputStatus::copyFrom(const MediaOutputStatus& other) {
    status = other.status.load();
    secondsElapsed = other.secondsElapsed.load();
    subSecondsElapsed = other.subSecondsElapsed.load();
    secondsRemaining = other.secondsRemaining.load();
    subSecondsRemaining = other.subSecondsRemaining.load();
    minutesTotal = other.minutesTotal.load();
    secondsTotal = other.secondsTotal.load();
    mediaSeconds = other.mediaSeconds.load();
    // The getter returns a copy and lets go of the other object's lock before the setter takes
    // this one's, so copying never holds two locks and an object can be assigned to itself.
    setActiveVideoOutput(other.activeVideoOutput());
    mediaLoading = other.mediaLoading.load();
}

std::string MediaOutputStatus::activeVideoOutput() const {
    std::lock_guard guard(videoOutputLock);
    return videoOutput;
}

void MediaOutputStatus::setActiveVideoOutput(const std::string& name) {
    std::lock_guard guard(videoOutputLock);
    videoOutput = name;
}

void MediaOutputStatus::setElapsed(float seconds) {
    // mediaSeconds keeps the value as given, while the split fields stop at zero: -0.5 is stored
    // as -0.5 beside 0 and 0.
    mediaSeconds = seconds;
    splitSeconds(seconds, secondsElapsed, subSecondsElapsed);
}

void MediaOutputStatus::setRemaining(float seconds) {
    splitSeconds(seconds, secondsRemaining, subSecondsRemaining);
}

MediaOutputBase::MediaOutputBase() {
    LogDebug(Loggers::MediaOut, "MediaOutputBase::MediaOutputBase()\n");
}

MediaOutputBase::~MediaOutputBase() {
    LogDebug(Loggers::MediaOut, "MediaOutputBase::~MediaOutputBase()\n");
    // A derived Close is gone by now; only what the base holds is released.
    MediaOutputBase::Close();
}

int MediaOutputBase::Start(int) {
    return 0;
}

int MediaOutputBase::Stop() {
    return 0;
}

int MediaOutputBase::Process() {
    return 0;
}

int MediaOutputBase::AdjustSpeed(float) {
    return 1;
}

void MediaOutputBase::SetVolume(int) {}

int MediaOutputBase::Close() {
    LogDebug(Loggers::MediaOut, "MediaOutputBase::Close\n");
    closeChildPipe();
    return 1;
}

int MediaOutputBase::IsPlaying() {
    std::lock_guard lock(m_outputLock);
    return m_childPid > 0;
}

bool MediaOutputBase::HasMedia() const {
    return false;
}

bool MediaOutputBase::isChildRunning() {
    std::lock_guard lock(m_outputLock);
    if (m_childPid <= 0) {
        return false;
    }
    int status = 0;
    // Zero means that the child still runs. Once it has exited, this call reaps it and returns its
    // pid, and later calls return -1; both count as not running.
    return waitpid(m_childPid, &status, WNOHANG) == 0;
}

void MediaOutputBase::closeChildPipe() {
    std::lock_guard lock(m_outputLock);
    for (int& fd : m_childPipe) {
        // Zero marks an unused slot, so an explicit Close followed by the destructor closes each
        // descriptor once.
        if (fd != 0) {
            close(fd);
            fd = 0;
        }
    }
}

void setVolume(int volume) {
    volume = std::clamp(volume, 0, 100);
    std::lock_guard<std::mutex> guard(volumeLock);
    currentVolume = volume;
    LogDebug(Loggers::Setting, "Volume change: %d \n", volume);
    applyToSoundCard(volume);
    std::lock_guard<std::mutex> output(mediaOutputLock);
    if (mediaOutput) {
        mediaOutput->SetVolume(volume);
    }
}

int getVolume() {
    return currentVolume;
}

void InitMediaOutput() {
    SetDesktopDisplayOnce();
    int volume = getSettingInt("volume");
    // A negative setting is replaced before the clamp could turn it into silence: -1 gives 70,
    // while 150 gives 100.
    setVolume(volume < 0 ? 70 : volume);
}
