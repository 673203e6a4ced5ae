#include "effects.h"

void InitEffects() {}

void CloseEffects() {}

bool IsEffectRunning() {
    return false;
}

Json::Value GetRunningEffectsJson() {
    return Json::Value(Json::arrayValue);
}

bool StartEffect(const std::string&, int, int, bool) {
    return false;
}

bool StopEffect(const std::string&) {
    return false;
}

int OverlayEffects(uint8_t*) {
    return 0;
}
