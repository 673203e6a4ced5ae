#include "effects.h"

void InitEffects() {}

void CloseEffects() {}

bool IsEffectRunning() {
    return false;
}
