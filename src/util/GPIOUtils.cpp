#include "util/GPIOUtils.h"

namespace {
std::string PROCESS_NAME;
PinCapabilitiesProvider* PIN_PROVIDER = nullptr;
} // namespace

PinCapabilities::PinCapabilities(const std::string& name, uint32_t number)
    : name(name), gpioIdx(0), gpio(static_cast<uint8_t>(number & 0xFF)) {}

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PROCESS_NAME = processName;
    PIN_PROVIDER = provider;
    if (PIN_PROVIDER) {
        PIN_PROVIDER->Init();
    }
}

PinCapabilitiesProvider* PinCapabilities::provider() { return PIN_PROVIDER; }
const std::string& PinCapabilities::processName() { return PROCESS_NAME; }

const PinCapabilities& PinCapabilities::getPinByName(const std::string& name) {
    if (!PIN_PROVIDER) {
        return NoPinCapabilities::instance();
    }
    return PIN_PROVIDER->getPinByName(name);
}

const NoPinCapabilities& NoPinCapabilities::instance() {
    static const NoPinCapabilities NULL_PIN_INSTANCE;
    return NULL_PIN_INSTANCE;
}

const PinCapabilities& PinCapabilitiesProvider::getPinByName(const std::string& name) {
    return NoPinCapabilities::instance();
}
