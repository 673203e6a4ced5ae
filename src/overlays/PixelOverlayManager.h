#pragma once

#include <cstdint>

// Owns the pixel overlay models and applies the active ones to each frame.
class PixelOverlayManager {
public:
    static PixelOverlayManager INSTANCE;

    void Initialize();
    bool hasActiveOverlays() const;
    // Draws the active models over the channel buffer.
    void doOverlays(uint8_t* channelData);
};
