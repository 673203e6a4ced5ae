#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "mediaoutput/AudioDeviceSystem.h"
#include "mediaoutput/AudioOutputFormat.h"

// Converted audio on its way to the device. The decoder writes into the
// buffer (the decode thread, or the main thread before playback starts);
// queueing to the device, the position and the sample read-out share one
// lock, so the main thread and any reader of samples see a consistent pair
// of (bytes handed over, bytes still in the device).
class AudioQueue {
public:
    explicit AudioQueue(const AudioOutputFormat& format);

    const AudioOutputFormat& format() const { return format_; }
    // Two seconds of audio: the device is topped up below this.
    int64_t lowWaterBytes() const { return lowWater_; }
    int64_t capacity() const { return int64_t(buffer_.size()); }

    // Where the decoder appends, and how much fits.
    uint8_t* writePosition() { return buffer_.data() + buffered_; }
    int64_t room() const { return capacity() - buffered_; }
    void appended(int64_t bytes) { buffered_ += bytes; }
    int64_t buffered() const { return buffered_; }

    // Counts up to `bytes` of the buffered audio as played without playing
    // it (a start offset); returns how many were passed over.
    int64_t passOver(int64_t bytes);
    // The position counts from 0 again (a new start).
    void restartPosition();
    // Everything handed over or passed over since the media started.
    int64_t handedOver();

    // The device the media plays on; without one, audio is counted as
    // played and dropped.
    void attach(AudioDeviceSystem* system, SDL_AudioDeviceID device);
    bool hasDevice() const { return device_ != 0; }
    // Playback begins: the device's queue is replaced by what is buffered.
    void startPlaying();
    // Tops the device up when it holds less than two seconds (or always at
    // the end of the input); returns the bytes the device holds.
    uint32_t topUp(bool endOfInput);
    // Bytes the listener has heard: handed over, less what the device
    // still holds, less the half device buffer being played (all of it
    // once the device's queue is empty).
    int64_t playedBytes();
    uint32_t deviceQueued();
    // The first channel of the next `count` sample frames the device will
    // play; false when there is nothing queued to read from.
    bool nextSamples(float* out, int count);

private:
    void handOverLocked(uint32_t queuedBefore);

    const AudioOutputFormat format_;
    const int64_t lowWater_;
    std::vector<uint8_t> buffer_;
    int64_t buffered_ = 0;

    AudioDeviceSystem* system_ = nullptr;
    SDL_AudioDeviceID device_ = 0;

    std::mutex lock_;
    int64_t handedOver_ = 0;
    // What the device holds, oldest first, so samples about to play can be read.
    std::vector<uint8_t> recent_;
    int64_t recentLength_ = 0;
};
