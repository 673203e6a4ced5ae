#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// Effect sequences played on top of the channel data.
void InitEffects();
void CloseEffects();
bool IsEffectRunning();
// One element per running effect.
Json::Value GetRunningEffectsJson();
// Starts the named effect; false when it cannot run.
bool StartEffect(const std::string& name, int startChannel, int loop, bool background);
// False when no effect of that name runs.
bool StopEffect(const std::string& name);
// Draws the running effects over the channel buffer; 0 when nothing was drawn.
int OverlayEffects(uint8_t* channelData);
