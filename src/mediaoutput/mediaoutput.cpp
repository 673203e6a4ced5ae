#include "mediaoutput/mediaoutput.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "base/settings.h"

MediaOutputStatus mediaOutputStatus;
MediaOutputBase* mediaOutput = nullptr;
std::mutex mediaOutputLock;

namespace {
std::atomic<int> currentVolume{70};

// Whole units and hundredths of `seconds`, never negative.
void splitSeconds(float seconds, std::atomic<int>& whole, std::atomic<int>& hundredths) {
    seconds = std::max(0.0f, seconds);
    whole = int(seconds);
    hundredths = int((seconds - float(int(seconds))) * 100.0f);
}
}

void MediaOutputStatus::copyFrom(const MediaOutputStatus& other) {
    status = other.status.load();
    secondsElapsed = other.secondsElapsed.load();
    subSecondsElapsed = other.subSecondsElapsed.load();
    secondsRemaining = other.secondsRemaining.load();
    subSecondsRemaining = other.subSecondsRemaining.load();
    minutesTotal = other.minutesTotal.load();
    secondsTotal = other.secondsTotal.load();
    mediaSeconds = other.mediaSeconds.load();
    activeVideoOutput = other.activeVideoOutput;
    mediaLoading = other.mediaLoading.load();
}

void MediaOutputStatus::setElapsed(float seconds) {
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

bool MediaOutputBase::isChildRunning() {
    std::lock_guard lock(m_outputLock);
    if (m_childPid <= 0) {
        return false;
    }
    int status = 0;
    return waitpid(m_childPid, &status, WNOHANG) == 0;
}

void MediaOutputBase::closeChildPipe() {
    std::lock_guard lock(m_outputLock);
    for (int& fd : m_childPipe) {
        if (fd != 0) {
            close(fd);
            fd = 0;
        }
    }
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
