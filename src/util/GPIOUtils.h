#pragma once

#include <string>

// Board pins. A board provider supplies the header pins of the board the
// daemon runs on; the daemon installs one at start-up.
class PinCapabilitiesProvider {
public:
    virtual ~PinCapabilitiesProvider() = default;
    virtual void Init() = 0;
};

class PinCapabilities {
public:
    // Installs `provider` (not owned; the caller keeps it alive until exit)
    // under the gpiod consumer name `processName`.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);
    static PinCapabilitiesProvider* provider();
    static const std::string& processName();
};
