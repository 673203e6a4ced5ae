#pragma once

#include <chrono>

class MediaDecoder;

// The decode thread's pauses: no media playing; after a pass with urgent
// work; after any other pass.
constexpr std::chrono::milliseconds DECODE_IDLE_PAUSE{250};
constexpr std::chrono::milliseconds DECODE_SHORT_PAUSE{10};
constexpr std::chrono::milliseconds DECODE_NORMAL_PAUSE{25};

// One pass of the decode thread over the playing media: tops up the device,
// then decodes a small batch, urgently when the device or the video queue
// runs low. Returns the pause before the next pass (0: none). It never
// blocks on the device.
std::chrono::milliseconds RunDecodePass(MediaDecoder& media);
