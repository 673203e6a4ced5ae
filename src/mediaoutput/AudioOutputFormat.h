#pragma once

#include <cstdint>

// The sample format the audio device accepted; media are converted to it.
struct AudioOutputFormat {
    int sampleRate = 44100;
    int bytesPerSample = 2;  // 2: 16-bit signed; 4: 32-bit signed or float
    int channels = 2;
    bool isFloat = false;

    int64_t bytesPerSecond() const { return int64_t(sampleRate) * bytesPerSample * channels; }
    int bytesPerFrame() const { return bytesPerSample * channels; }
};

// The speaker layout chosen by the AudioLayout setting, as a channel mask
// (front left = bit 0 ...). Unknown values give stereo. The device is asked
// for as many channels as the mask has bits.
inline uint64_t AudioLayoutMask(int audioLayout) {
    static constexpr uint64_t MASKS[] = {0x003, 0x00B, 0x103, 0x007, 0x00F, 0x107, 0x603, 0x033,
                                         0x10F, 0x607, 0x037, 0x60F, 0x03F, 0x70F, 0x637, 0x63F};
    if (audioLayout < 0 || audioLayout >= int(sizeof(MASKS) / sizeof(MASKS[0]))) {
        return MASKS[0];
    }
    return MASKS[audioLayout];
}
