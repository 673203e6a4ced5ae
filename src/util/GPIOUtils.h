#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "util/GPIOBackend.h"

class PinCapabilitiesProvider;

// A named pin of the board. Callers look a pin up by name, test ptr() (null
// for the null pin that failed lookups give), configure it, then read or
// drive it, or ask it for edge events. Every operation is const: a pin is
// shared by everyone who looked it up, and what configuration changes is the
// pin's own mutable state. Nothing throws out of a pin: what cannot be done
// raises a user-visible warning.
class PinCapabilities {
public:
    // `number` is the pin's line number on its chip (low 8 bits).
    PinCapabilities(const std::string& name, uint32_t number);
    virtual ~PinCapabilities() = default;
    PinCapabilities(const PinCapabilities&) = delete;
    PinCapabilities& operator=(const PinCapabilities&) = delete;

    // Null for the null pin; otherwise {"pin", "gpioChip", "gpioLine", "gpio"
    // (chip 0 only), "pwm"/"subPwm", "i2c", "uart" (when set),
    // "supportsPullUp", "supportsPullDown"}.
    virtual Json::Value toJSON() const;
    // `mode` is "gpio", "gpio_pu", "gpio_pd" or a board function such as
    // "pwm"; the pull variants only matter for inputs. `description` names
    // the user of the line. An output starts at level 1. 0 when the pin is
    // configured; -1 when it could not be, after a warning saying why.
    virtual int configPin(const std::string& mode, bool directionOut, const std::string& description) const = 0;
    // The same with the level an output starts at, for pins that must not
    // be switched on even for a moment. Pins that cannot choose it ignore it.
    virtual int configPin(const std::string& mode, bool directionOut, const std::string& description,
                          bool initialValue) const {
        return configPin(mode, directionOut, description);
    }
    virtual bool supportsPullUp() const { return true; }
    virtual bool supportsPullDown() const { return true; }
    virtual bool supportsGpiod() const { return true; }
    virtual bool getValue() const = 0;
    virtual void setValue(bool value) const = 0;
    // Pins without a PWM channel do nothing and say so through supportPWM.
    virtual bool setupPWM(int period) const { return false; }
    virtual void setPWMValue(int value) const {}
    virtual bool supportPWM() const { return false; }
    virtual uint32_t getPWMRegisterAddress() const { return 0; }
    // This pin, or null for the null pin.
    virtual const PinCapabilities* ptr() const { return this; }
    virtual bool isGPIOD() const { return false; }
    // Ends the pin's line request (and with it its event descriptor).
    virtual void releaseGPIOD() const {}
    // The bank and bit through which the board's coprocessors address the pin.
    virtual int mappedGPIOIdx() const { return gpioIdx; }
    virtual int mappedGPIO() const { return gpio; }
    // A descriptor that edge events of the line arrive on, or -1. It belongs
    // to the pin: the caller must not close it.
    virtual int requestEventFile(bool risingEdge, bool fallingEdge) const { return -1; }

    std::string name;
    uint8_t gpioIdx;  // the gpiod chip's index
    uint8_t gpio;     // the line on that chip
    int8_t pwm = -1;
    int8_t subPwm = -1;
    int8_t i2cBus = -1;
    std::string uart;  // e.g. "ttyS1-rx"; empty when none

    // Enumerates the gpiod chips of the process's GPIO backend once, then
    // installs `provider` (not owned; the caller keeps it alive until it
    // installs another or the process ends; null installs one that knows no
    // pins) under the gpiod consumer name `processName` and calls its Init.
    static void InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider);
    static const std::string& processName();

    // Lookups never fail: a pin nobody has is the null pin (ptr() null).
    // gpiod pins first, then the board provider's.
    static const PinCapabilities& getPinByName(const std::string& name);
    static const PinCapabilities& getPinByGPIO(int chip, int line);
    static const PinCapabilities& getPinByUART(const std::string& uartName);
    // The provider's names, then those of the gpiod pins.
    static std::vector<std::string> getPinNames();
    static void SetMultiPinValue(const std::list<const PinCapabilities*>& pins, int value);

    // Hands I2C bus `i2cBus` to the status display program (enable) or takes
    // it from it, waiting up to 1.5 s for the display to let go.
    static void enableOledScreen(int i2cBus, bool enable);
};

// The chainable setters that pin tables are built with.
template <class T>
class PinCapabilitiesFluent : public PinCapabilities {
public:
    using PinCapabilities::PinCapabilities;

    T& setGPIO(int chip, int line) {
        gpioIdx = static_cast<uint8_t>(chip);
        gpio = static_cast<uint8_t>(line);
        return static_cast<T&>(*this);
    }
    T& setPwm(int channel, int output) {
        pwm = static_cast<int8_t>(channel);
        subPwm = static_cast<int8_t>(output);
        return static_cast<T&>(*this);
    }
    T& setI2C(int bus) {
        i2cBus = static_cast<int8_t>(bus);
        return static_cast<T&>(*this);
    }
    T& setUART(const std::string& function) {
        uart = function;
        return static_cast<T&>(*this);
    }
};

// A line of a gpiod chip. Its chip is opened on first configuration and
// shared with every pin on it.
class GPIODCapabilities : public PinCapabilitiesFluent<GPIODCapabilities> {
public:
    // `chipName` empty: the chip is opened by its number gpioIdx.
    GPIODCapabilities(const std::string& name, uint32_t line, const std::string& chipName = "",
                      GPIOBackend& backend = GPIOBackend::current());

    int configPin(const std::string& mode, bool directionOut, const std::string& description) const override {
        return configPin(mode, directionOut, description, true);
    }
    int configPin(const std::string& mode, bool directionOut, const std::string& description,
                  bool initialValue) const override;
    bool getValue() const override;
    void setValue(bool value) const override;
    bool isGPIOD() const override { return true; }
    void releaseGPIOD() const override;
    int requestEventFile(bool risingEdge, bool fallingEdge) const override;

    const std::string chipName;

private:
    // Opens the line on first use; false (with a warning) when it cannot.
    bool openLine(const std::string& mode) const;

    GPIOBackend& backend;
    mutable std::unique_ptr<GPIOLine> line;
    // What the line is requested as; None when it is not requested (never
    // configured, released, or the last request failed).
    mutable GPIORequestType lastRequestType = GPIORequestType::None;
    // The pull of the last input configuration, kept when watching for edges.
    mutable GPIOBias lastBias = GPIOBias::AsIs;
};

// The pin that stands for "no such pin": configuring and driving it do
// nothing, reading it gives false.
class NoPinCapabilities : public PinCapabilitiesFluent<NoPinCapabilities> {
public:
    NoPinCapabilities() : PinCapabilitiesFluent("-none-", 0) {}

    int configPin(const std::string& mode, bool directionOut, const std::string& description) const override {
        return 0;
    }
    bool getValue() const override { return false; }
    void setValue(bool value) const override {}
    const PinCapabilities* ptr() const override { return nullptr; }

    static const NoPinCapabilities& instance();
};

// Board pins. A board provider supplies the header pins of the board the
// daemon runs on; the daemon installs one at start-up. The base knows no
// pins: its lookups give the null pin.
class PinCapabilitiesProvider {
public:
    virtual ~PinCapabilitiesProvider() = default;
    virtual void Init() = 0;
    virtual const PinCapabilities& getPinByName(const std::string& name);
    virtual const PinCapabilities& getPinByGPIO(int chip, int line);
    virtual const PinCapabilities& getPinByUART(const std::string& uartName);
    virtual std::vector<std::string> getPinNames();
};

class NoPinCapabilitiesProvider : public PinCapabilitiesProvider {
public:
    void Init() override {}
};

// One pin per line of every gpiod chip, in the backend's chip order, except
// the board controllers that board providers own. Chips get consecutive
// indexes, skipped ones included; an unnamed line is "<label>-<line>", the
// label made unique with a letter ("L", "Lb", "Lc", ...).
std::deque<GPIODCapabilities> EnumerateGPIODPins(GPIOBackend& backend);

// The first pin of `pins` that `match` accepts, or null.
template <class Pins, class Match>
const PinCapabilities* FindPin(const Pins& pins, Match match) {
    for (const auto& pin : pins) {
        if (match(pin)) {
            return &pin;
        }
    }
    return nullptr;
}

// The lookups over a set of gpiod pins and a board provider.
class PinDirectory {
public:
    PinDirectory(const std::deque<GPIODCapabilities>& gpiodPins, PinCapabilitiesProvider& provider)
        : gpiodPins(gpiodPins), provider(provider) {}

    const PinCapabilities& getPinByName(const std::string& name) const;
    const PinCapabilities& getPinByGPIO(int chip, int line) const;
    const PinCapabilities& getPinByUART(const std::string& uartName) const;
    std::vector<std::string> getPinNames() const;

private:
    const std::deque<GPIODCapabilities>& gpiodPins;
    PinCapabilitiesProvider& provider;
};
