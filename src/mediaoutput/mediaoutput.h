#pragma once

#include <mutex>

// The process-wide media playback record. Written by the current media
// output, read by the main loop and the API.
struct MediaOutputStatus {
    int status = 0;  // 0 idle, 1 playing
};

extern MediaOutputStatus mediaOutputStatus;
extern std::mutex mediaOutputLock;

// Clamps to 0..100, keeps it and applies it to the current media output.
void setVolume(int volume);
int getVolume();
// Applies the volume setting (70 when missing or negative).
void InitMediaOutput();
void CleanupMediaOutput();
