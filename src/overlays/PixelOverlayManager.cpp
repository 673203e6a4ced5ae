#include "overlays/PixelOverlayManager.h"

PixelOverlayManager PixelOverlayManager::INSTANCE;

void PixelOverlayManager::Initialize() {}

bool PixelOverlayManager::hasActiveOverlays() const {
    return false;
}
