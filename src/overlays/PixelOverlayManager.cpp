#include "overlays/PixelOverlayManager.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

void PixelOverlayManager::Initialize() {}

bool PixelOverlayManager::hasActiveOverlays() const {
    return false;
}

void PixelOverlayManager::doOverlays(uint8_t*) {}
