#pragma once

#include "OutputMonitor.h"
#include "Sequence.h"

// The frame pipeline's environment in the daemon: its calls go to the
// daemon's own components (plug-ins, effects, overlays, video, presets,
// multi-system sync, the player, the channel tester and the mode setting).
SequenceEnvironment DaemonSequenceEnvironment();

// What the port registry needs of the daemon: GPIO watches, sensors and
// the playing sequence.
OutputPortServices DaemonOutputPortServices();
