/*
 * Implements named pins on top of a GPIO backend. InitGPIO fills the gpiod pin table once and
 * installs the board provider; lookups by name or by chip and line search that table first and
 * then ask the provider. A gpiod pin opens its line on first configuration, and from then on is
 * requested, read, driven or watched through that handle. The table, the provider and the consumer
 * name are shared by the whole process, so InitGPIO belongs before the first lookup. Exceptions
 * from requesting, reading or driving a line end in the pin as warnings.
 */
#include "util/GPIOUtils.h"

#include <set>

#include "base/timeutil.h"
#include "base/warnings.h"
#include "util/OLEDSharedStatus.h"

namespace {

std::string PROCESS_NAME;
NoPinCapabilitiesProvider NO_PROVIDER;
// Never null: InitGPIO puts NO_PROVIDER in place of a null argument, so the lookups dereference it
// without a test.
PinCapabilitiesProvider* PIN_PROVIDER = &NO_PROVIDER;
// Callers keep references to these pins: filled once, never changed.
std::deque<GPIODCapabilities> GPIOD_PINS;
bool GPIOD_ENUMERATED = false;

// Raspberry Pi and BeagleBone SoC and PMIC controllers: their lines belong
// to the board providers.
const std::set<std::string> PLATFORM_IGNORES = {
    "pinctrl-bcm2835",          "pinctrl-bcm2711",          "raspberrypi-exp-gpio",     "brcmvirt-gpio",
    "gpio-0-31",                "gpio-32-63",               "gpio-64-95",               "gpio-96-127",
    "gpio-brcmstb@107d508500",  "gpio-brcmstb@107d508520",  "gpio-brcmstb@107d517c00",  "gpio-brcmstb@107d517c20",
    "pinctrl-rp1",              "tps65219-gpio",            "4201000.gpio",             "600000.gpio",
    "601000.gpio",
};

GPIOBias BiasFor(const std::string& mode) {
    if (mode == "gpio_pu") {
        return GPIOBias::PullUp;
    }
    if (mode == "gpio_pd") {
        return GPIOBias::PullDown;
    }
    // Plain "gpio", like a mode that names no pull, switches the pull off; it does not leave the
    // line's bias as it was.
    return GPIOBias::Disable;
}

} // namespace

// The chip index starts at 0; enumeration or setGPIO fills in the real one afterwards.
PinCapabilities::PinCapabilities(const std::string& name, uint32_t number)
    : name(name), gpioIdx(0), gpio(static_cast<uint8_t>(number & 0xFF)) {}

Json::Value PinCapabilities::toJSON() const {
    if (name.empty() || name == NoPinCapabilities::instance().name) {
        return Json::Value();
    }
    Json::Value json(Json::objectValue);
    json["pin"] = name;
    json["gpioChip"] = gpioIdx;
    json["gpioLine"] = gpio;
    if (gpioIdx == 0) {
        json["gpio"] = gpio;
    }
    if (pwm != -1) {
        json["pwm"] = pwm;
        json["subPwm"] = subPwm;
    }
    if (i2cBus != -1) {
        json["i2c"] = i2cBus;
    }
    if (!uart.empty()) {
        json["uart"] = uart;
    }
    json["supportsPullUp"] = supportsPullUp();
    json["supportsPullDown"] = supportsPullDown();
    return json;
}

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PROCESS_NAME = processName;
    PIN_PROVIDER = provider ? provider : &NO_PROVIDER;
    // Later calls change only the process name and the provider. Filling the table again would
    // destroy pins that callers still hold references to. The flag is set before the probe, so a
    // probe that fails is not repeated.
    if (!GPIOD_ENUMERATED) {
        GPIOD_ENUMERATED = true;
        GPIOBackend& backend = GPIOBackend::current();
        if (backend.probe()) {
            GPIOD_PINS = EnumerateGPIODPins(backend);
        }
    }
    // Runs after the table is filled, so a provider's Init can already look up gpiod pins.
    PIN_PROVIDER->Init();
}

const std::string& PinCapabilities::processName() { return PROCESS_NAME; }

const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    // The directory is a temporary that holds only references. The pin it returns lives in the
    // table or comes from the provider, so the result outlives it.
    return PinDirectory(GPIOD_PINS, *PIN_PROVIDER).getPinByName(name);
}

const PinCapabilities& PinCapabilities::getPinByGPIO(int chip, int line) {
    return PinDirectory(GPIOD_PINS, *PIN_PROVIDER).getPinByGPIO(chip, line);
}

const PinCapabilities& PinCapabilities::getPinByUART(const std::string& uartName) {
    return PinDirectory(GPIOD_PINS, *PIN_PROVIDER).getPinByUART(uartName);
}

std::vector<std::string> PinCapabilities::getPinNames() {
    return PinDirectory(GPIOD_PINS, *PIN_PROVIDER).getPinNames();
}

// Drives the pins one after another, in list order, not in one step. Any nonzero value means high,
// and the list must hold no null pointers.
void PinCapabilities::SetMultiPinValue(const std::list<const PinCapabilities*>& pins, int value) {
    for (const PinCapabilities* pin : pins) {
        pin->setValue(value != 0);
    }
}

void PinCapabilities::enableOledScreen(int i2cBus, bool enable) {
    OLEDSharedStatus status;
    HandOffOLEDBus(status, i2cBus, enable, [] { SleepFully(10); });
}

GPIODCapabilities::GPIODCapabilities(const std::string& name, uint32_t line, const std::string& chipName,
                                     GPIOBackend& backend)
    : PinCapabilitiesFluent(name, line), chipName(chipName), backend(backend) {}

// Keeps the handle after the first success, so later configurations reuse it. A failure leaves
// `line` null, and the next configPin tries to open it again.
bool GPIODCapabilities::openLine(const std::string& mode) const {
    if (line) {
        return true;
    }
    try {
        line = backend.line(gpioIdx, chipName, gpio);
        return true;
    } catch (const std::exception& e) {
        WarningHolder::AddWarning("Could not configure pin " + name + " as " + mode + " (" + e.what() + ")");
        return false;
    }
}

int GPIODCapabilities::configPin(const std::string& mode, bool directionOut, const std::string& description,
                                 bool initialValue) const {
    if (!openLine(mode)) {
        return -1;
    }
    GPIOLineRequest request;
    request.consumer = description.empty() ? PROCESS_NAME : PROCESS_NAME + "-" + description;
    request.type = directionOut ? GPIORequestType::Output : GPIORequestType::Input;
    request.bias = directionOut ? GPIOBias::AsIs : BiasFor(mode);
    request.defaultValue = initialValue ? 1 : 0;
    if (request.type == lastRequestType) {
        return 0;
    }
    try {
        // The kernel grants a line to one request at a time, so the pin has to give up its own
        // request before making a new one.
        if (line->isRequested()) {
            line->release();
        }
        // Cleared between release and request: if the request throws, the pin counts as not
        // requested, and the next configPin does not take the early return above.
        lastRequestType = GPIORequestType::None;
        line->request(request);
        lastRequestType = request.type;
        // Saved for requestEventFile, which asks for the line again with the same pull. After an
        // output configuration this is AsIs.
        lastBias = request.bias;
    } catch (const std::exception& e) {
        WarningHolder::AddWarning("Could not configure pin " + name + " as " + mode + " (" + e.what() + ")");
        return -1;
    }
    return 0;
}

bool GPIODCapabilities::getValue() const {
    // A pin whose line was never opened reads false without a warning. A line that is open but not
    // requested goes through the call below, where an exception becomes a warning.
    if (!line) {
        return false;
    }
    try {
        return line->getValue();
    } catch (const std::exception& e) {
        WarningHolder::AddWarning("Could not read pin " + name + " (" + e.what() + "); configure it first");
        return false;
    }
}

void GPIODCapabilities::setValue(bool value) const {
    if (!line) {
        return;
    }
    try {
        line->setValue(value);
    } catch (const std::exception& e) {
        WarningHolder::AddWarning("Could not set pin " + name + " (" + e.what() + "); configure it as an output first");
    }
}

void GPIODCapabilities::releaseGPIOD() const {
    if (!line || !line->isRequested()) {
        return;
    }
    try {
        line->release();
    } catch (const std::exception& e) {
        WarningHolder::AddWarning("Could not release pin " + name + " (" + e.what() + ")");
    }
    // Forgetting the type makes the next configPin request the line again, even for the same
    // direction.
    lastRequestType = GPIORequestType::None;
}

// Swaps the pin's plain request for one that reports edges and returns its descriptor. configPin
// must have opened the line first; without that the result is -1 and a warning.
int GPIODCapabilities::requestEventFile(bool risingEdge, bool fallingEdge) const {
    if (!line) {
        WarningHolder::AddWarning("Could not request event for pin " + name);
        return -1;
    }
    GPIOLineRequest request;
    request.consumer = PROCESS_NAME;
    request.type = risingEdge && fallingEdge ? GPIORequestType::BothEdges
                   : risingEdge              ? GPIORequestType::RisingEdge
                   : fallingEdge             ? GPIORequestType::FallingEdge
                                             : lastRequestType;
    // A pulled input keeps its pull while watched; otherwise it would float.
    request.bias = lastBias;
    try {
        if (line->isRequested()) {
            line->release();
        }
        line->request(request);
    } catch (const std::exception& e) {
        WarningHolder::AddWarning("Could not configure pin " + name + " for events (" + e.what() +
                                  ") for edges Rising:" + (risingEdge ? "1" : "0") +
                                  "   Falling:" + (fallingEdge ? "1" : "0"));
    }
    // The handler above only warns, so a refused request arrives here with the old one already
    // released. Recording None lets a later configPin start afresh.
    if (!line->isRequested()) {
        lastRequestType = GPIORequestType::None;
        WarningHolder::AddWarning("Could not request event for pin " + name);
        return -1;
    }
    try {
        int fd = line->eventFd();
        if (fd >= 0) {
            return fd;
        }
    } catch (const std::exception&) {
        // Reported below, as for a descriptor the library does not give.
    }
    WarningHolder::AddWarning("Could not get event file descriptor for pin " + name);
    return -1;
}

// Every failed lookup in the base provider returns this one object, so the reference stays valid
// and its ptr() gives null.
const NoPinCapabilities& NoPinCapabilities::instance() {
    static const NoPinCapabilities NULL_PIN_INSTANCE;
    return NULL_PIN_INSTANCE;
}

const PinCapabilities& PinCapabilitiesProvider::getPinByName(const std::string& name) {
    return NoPinCapabilities::instance();
}

const PinCapabilities& PinCapabilitiesProvider::getPinByGPIO(int chip, int line) {
    return NoPinCapabilities::instance();
}

const PinCapabilities& PinCapabilitiesProvider::getPinByUART(const std::string& uartName) {
    return NoPinCapabilities::instance();
}

std::vector<std::string> PinCapabilitiesProvider::getPinNames() { return {}; }

std::deque<GPIODCapabilities> EnumerateGPIODPins(GPIOBackend& backend) {
    std::deque<GPIODCapabilities> pins;
    std::set<std::string> takenLabels;
    int chipIndex = 0;
    for (const GPIOChipInfo& chip : backend.chips()) {
        // Counted before the skip, so the index stays the chip's position in the backend's list.
        // It becomes gpioIdx, which openLine passes as the slot: if the first chip is ignored, the
        // second still gets 1.
        int index = chipIndex++;
        if (PLATFORM_IGNORES.count(chip.label)) {
            continue;
        }
        std::string label = chip.label;
        for (char letter = 'b'; takenLabels.count(label); letter++) {
            // The letter is added to the chip's own label, not to the last attempt: a third chip
            // "L" finds "L" and "Lb" taken and becomes "Lc", not "Lbc".
            label = chip.label + letter;
        }
        takenLabels.insert(label);
        for (size_t i = 0; i < chip.lineNames.size(); i++) {
            // With label "M" and line names "BTN" and "", the pins are "BTN" and "M-1".
            std::string name = chip.lineNames[i].empty() ? label + "-" + std::to_string(i) : chip.lineNames[i];
            // Pins can be neither copied nor moved. A deque builds them in place and does not
            // relocate them as it grows, which a vector would have to do.
            pins.emplace_back(name, static_cast<uint32_t>(i), chip.name, backend).gpioIdx =
                static_cast<uint8_t>(index);
        }
    }
    return pins;
}

const PinCapabilities& PinDirectory::getPinByName(const std::string& name) const {
    // Kernel line names are not made unique, so when two lines share one, the pin enumerated first
    // is found.
    const PinCapabilities* pin = FindPin(gpiodPins, [&](const PinCapabilities& p) { return p.name == name; });
    return pin ? *pin : provider.getPinByName(name);
}

const PinCapabilities& PinDirectory::getPinByGPIO(int chip, int line) const {
    const PinCapabilities* pin =
        FindPin(gpiodPins, [&](const PinCapabilities& p) { return p.gpioIdx == chip && p.gpio == line; });
    return pin ? *pin : provider.getPinByGPIO(chip, line);
}

const PinCapabilities& PinDirectory::getPinByUART(const std::string& uartName) const {
    // Enumeration gives gpiod pins no UART function, so only the provider is asked.
    return provider.getPinByUART(uartName);
}

std::vector<std::string> PinDirectory::getPinNames() const {
    // The provider's names come first here, although lookups try gpiod pins first. A name that
    // both have is listed twice, and getPinByName gives the gpiod pin.
    std::vector<std::string> names = provider.getPinNames();
    for (const auto& pin : gpiodPins) {
        names.push_back(pin.name);
    }
    return names;
}
