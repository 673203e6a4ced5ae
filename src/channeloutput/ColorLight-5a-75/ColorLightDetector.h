#pragma once

#include <string>
#include <vector>

#include "channeloutput/ColorLight-5a-75/ColorLightFrames.h"

// Finds the receiver cards on an interface: asks receiver 0, 1, ... in turn
// and stops at the first that does not reply.
struct ColorLightDetection {
    std::vector<ColorLightFrames::Receiver> receivers;  // in receiver order
    int highestFirmware = 0;  // the highest firmware major version of any reply
};

// Sends the detect frames on `sendFd` (bound to `interface`) and reads the
// replies on a socket of its own that takes frames for any address while it
// lives. A receiver gets 300 ms from its detect frame to reply.
ColorLightDetection DetectColorLightReceivers(int sendFd, const std::string& interface);
