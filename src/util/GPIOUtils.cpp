#include "util/GPIOUtils.h"

namespace {
std::string PROCESS_NAME;
PinCapabilitiesProvider* PIN_PROVIDER = nullptr;
} // namespace

void PinCapabilities::InitGPIO(const std::string& processName, PinCapabilitiesProvider* provider) {
    PROCESS_NAME = processName;
    PIN_PROVIDER = provider;
    if (PIN_PROVIDER) {
        PIN_PROVIDER->Init();
    }
}

PinCapabilitiesProvider* PinCapabilities::provider() { return PIN_PROVIDER; }
const std::string& PinCapabilities::processName() { return PROCESS_NAME; }
