#pragma once

// Effect sequences played on top of the channel data.
void InitEffects();
void CloseEffects();
bool IsEffectRunning();
