#pragma once

#include "util/GPIOUtils.h"

// The BeagleBone header pins.
class BBBPinProvider : public PinCapabilitiesProvider {
public:
    void Init() override;
};
