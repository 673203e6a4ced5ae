#pragma once

#include <cstdint>
#include <string>

class PinCapabilitiesProvider;

// A named pin of the board. Callers look a pin up by name, test ptr() (null
// for the null pin that failed lookups give), configure it, then read or
// drive it. Every operation is const: a pin is shared by everyone who looked
// it up, and what configuration changes is the pin's own mutable state.
class PinCapabilities {
public:
    // `number` is the pin's line number on its chip.
    PinCapabilities(const std::string& name, uint32_t number);
    virtual ~PinCapabilities() = default;
    PinCapabilities(const PinCapabilities&) = delete;
    PinCapabilities& operator=(const PinCapabilities&) = delete;

    // `mode` is "gpio", "gpio_pu", "gpio_pd" or a board function such as
    // "pwm"; the pull variants only matter for inputs. `description` names
    // the user of the line. 0 when the pin is configured; any other value
    // means it could not be, and the pin raised a warning saying why.
    virtual int configPin(const std::string& mode, bool directionOut, const std::string& description) const = 0;
    virtual bool getValue() const = 0;
    virtual void setValue(bool value) const = 0;
    // This pin, or null for the null pin.
    virtual const PinCapabilities* ptr() const { return this; }

    const std::string name;
    const uint8_t gpioIdx;
    const uint8_t gpio;

    // Installs `provider` (not owned; the caller keeps it alive until it
    // installs another or the process ends) under the gpiod consumer name
    // `processName`, then calls its Init. Null installs no provider: every
    // lookup then gives the null pin.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);
    static PinCapabilitiesProvider* provider();
    static const std::string& processName();

    // The provider's pin of that exact name; the null pin ("-none-", ptr()
    // null) when there is none. Never fails.
    static const PinCapabilities& getPinByName(const std::string& name);
};

// The pin that stands for "no such pin": configuring and driving it do
// nothing, reading it gives false.
class NoPinCapabilities : public PinCapabilities {
public:
    NoPinCapabilities() : PinCapabilities("-none-", 0) {}

    int configPin(const std::string& mode, bool directionOut, const std::string& description) const override {
        return 0;
    }
    bool getValue() const override { return false; }
    void setValue(bool value) const override {}
    const PinCapabilities* ptr() const override { return nullptr; }

    static const NoPinCapabilities& instance();
};

// Board pins. A board provider supplies the header pins of the board the
// daemon runs on; the daemon installs one at start-up.
class PinCapabilitiesProvider {
public:
    virtual ~PinCapabilitiesProvider() = default;
    virtual void Init() = 0;
    // The base knows no pins and answers with the null pin.
    virtual const PinCapabilities& getPinByName(const std::string& name);
};
