#pragma once

#include "OutputMonitor.h"
#include "Sequence.h"

// The frame pipeline's environment in the daemon: its calls go to the
// daemon's own components (plug-ins, effects, overlays, video, presets,
// multi-system sync, the player, the channel tester and the mode setting).
SequenceEnvironment DaemonSequenceEnvironment();

// Whether anything draws on the channel buffer beneath the pixel overlay
// models: a sequence, an effect or a plug-in.
bool SomethingDrawsUnderOverlays();
// What the port registry needs of the daemon: GPIO watches, sensors and
// the playing sequence.
OutputPortServices DaemonOutputPortServices();
