#pragma once

// Owns the pixel overlay models and applies the active ones to each frame.
class PixelOverlayManager {
public:
    static PixelOverlayManager INSTANCE;

    void Initialize();
    bool hasActiveOverlays() const;
};
