/*
 * Buffers converted audio, hands it to the device in blocks and works out from the device's
 * remaining queue what has been heard. The decoder appends to the buffer, startPlaying queues the
 * first block and topUp the later ones. Each block queued is also copied to a record of recent
 * audio, from which nextSamples reads what is about to play.
 */
#include "mediaoutput/AudioQueue.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace {
// Samples the device takes from its queue at a time.
constexpr int64_t DEVICE_BUFFER_SAMPLES = 2048;
}

// For 44100 Hz 16-bit stereo the low-water mark is 352800 bytes, the buffer 705600 and the record
// 1411200. Each size is computed from the member before it, so their declaration order matters.
AudioQueue::AudioQueue(const AudioOutputFormat& format)
    : format_(format),
      lowWater_(format.bytesPerSecond() * 2),
      buffer_(size_t(lowWater_ * format.channels)),
      recent_(buffer_.size() * 2) {}

int64_t AudioQueue::passOver(int64_t bytes) {
    // Asked for 1500 bytes with 1000 buffered, it passes over 1000 and returns that; the rest is
    // left to the caller.
    const int64_t passed = std::min(bytes, buffered_);
    std::memmove(buffer_.data(), buffer_.data() + passed, size_t(buffered_ - passed));
    buffered_ -= passed;
    std::lock_guard lock(lock_);
    handedOver_ += passed;
    return passed;
}

void AudioQueue::restartPosition() {
    std::lock_guard lock(lock_);
    handedOver_ = 0;
}

int64_t AudioQueue::handedOver() {
    std::lock_guard lock(lock_);
    return handedOver_;
}

void AudioQueue::attach(AudioDeviceSystem* system, SDL_AudioDeviceID device) {
    system_ = system;
    device_ = device;
}

void AudioQueue::startPlaying() {
    std::lock_guard lock(lock_);
    if (!hasDevice()) {
        handedOver_ = 0;
        buffered_ = 0;
        return;
    }
    system_->clearQueue(device_);
    recentLength_ = 0;
    handOverLocked(0);
    // Unpaused last, so the device starts with audio already in its queue.
    system_->pause(device_, false);
}

uint32_t AudioQueue::topUp(bool endOfInput) {
    if (!hasDevice()) {
        std::lock_guard lock(lock_);
        handedOver_ += buffered_;
        buffered_ = 0;
        return 0;
    }
    uint32_t queued = system_->queuedBytes(device_);
    if (buffered_ != 0 && (queued < lowWater_ || endOfInput)) {
        std::lock_guard lock(lock_);
        handOverLocked(queued);
        queued = system_->queuedBytes(device_);
    }
    return queued;
}

// The caller holds the lock and passes the bytes the device held before this block.
void AudioQueue::handOverLocked(uint32_t queuedBefore) {
    if (!system_->queue(device_, buffer_.data(), uint32_t(buffered_))) {
        // The audio counts as played so the clock runs on.
        LogErr(Loggers::MediaOut, "The audio device refused audio (%s); %lld bytes are not heard\n",
               system_->lastError().c_str(), (long long)buffered_);
        buffered_ = 0;
        return;
    }
    // Keep only what the device had not yet played, then add the new block.
    const int64_t keep = std::min<int64_t>(queuedBefore, recentLength_);
    // With 1000 bytes recorded and 300 still queued, the last 300 move to the front.
    std::memmove(recent_.data(), recent_.data() + (recentLength_ - keep), size_t(keep));
    recentLength_ = keep;
    const int64_t block = std::min<int64_t>(buffered_, int64_t(recent_.size()));
    // If the kept bytes and the new block exceed the record, the oldest bytes go.
    const int64_t drop = std::max<int64_t>(0, recentLength_ + block - int64_t(recent_.size()));
    std::memmove(recent_.data(), recent_.data() + drop, size_t(recentLength_ - drop));
    recentLength_ -= drop;
    std::memcpy(recent_.data() + recentLength_, buffer_.data() + (buffered_ - block), size_t(block));
    recentLength_ += block;
    handedOver_ += buffered_;
    buffered_ = 0;
}

int64_t AudioQueue::playedBytes() {
    std::lock_guard lock(lock_);
    const int64_t queued = hasDevice() ? system_->queuedBytes(device_) : 0;
    if (queued == 0) {
        return handedOver_;
    }
    // For 16-bit stereo, 352800 handed over and 176400 queued give 352800 - 176400 - 4096 =
    // 172304. Just after the start the difference can be negative, hence the floor of 0.
    return std::max<int64_t>(0, handedOver_ - queued - DEVICE_BUFFER_SAMPLES * format_.channels);
}

uint32_t AudioQueue::deviceQueued() {
    return hasDevice() ? system_->queuedBytes(device_) : 0;
}

bool AudioQueue::nextSamples(float* out, int count) {
    std::lock_guard lock(lock_);
    if (!hasDevice()) {
        return false;
    }
    const int64_t queued = system_->queuedBytes(device_);
    // The record's tail matches the device's queue: 1000 recorded and 400 queued start the reading
    // at 600.
    const int64_t start = std::max<int64_t>(0, recentLength_ - queued);
    const int frameBytes = format_.bytesPerFrame();
    for (int i = 0; i < count; i++) {
        const int64_t at = start + int64_t(i) * frameBytes;
        if (at + format_.bytesPerSample > recentLength_) {
            // Past the recorded audio the remaining values are silence, and the result is still
            // true.
            std::fill(out + i, out + count, 0.0f);
            break;
        }
        const uint8_t* sample = recent_.data() + at;
        if (format_.bytesPerSample == 2) {
            int16_t value;
            std::memcpy(&value, sample, sizeof value);
            out[i] = float(value) / 32767.0f;
        } else if (format_.isFloat) {
            std::memcpy(&out[i], sample, sizeof(float));
        } else {
            int32_t value;
            std::memcpy(&value, sample, sizeof value);
            out[i] = float(double(value) / 2147483647.0);
        }
    }
    return true;
}
