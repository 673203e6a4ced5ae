#pragma once

#include <atomic>
#include <mutex>
#include <string>

// The process-wide media playback record. Written by the current media
// output, read by the main loop and the API.
struct MediaOutputStatus {
    int status = 0;  // 0 idle, 1 playing
    std::atomic<int> secondsElapsed{0};
    std::atomic<int> secondsRemaining{0};
};

// A player of one media file.
class MediaOutputBase {
public:
    virtual ~MediaOutputBase() = default;

    std::string m_mediaFilename;
};

extern MediaOutputStatus mediaOutputStatus;
// The process-wide output, or null; created and deleted under
// mediaOutputLock, and read by other threads only while holding it.
extern MediaOutputBase* mediaOutput;
extern std::mutex mediaOutputLock;

// Clamps to 0..100, keeps it and sets the sound card to it with amixer (card
// AudioOutput, control AudioMixerDevice). Any thread may call it.
void setVolume(int volume);
int getVolume();
// Applies the volume setting (70 when missing or negative).
void InitMediaOutput();
void CleanupMediaOutput();
