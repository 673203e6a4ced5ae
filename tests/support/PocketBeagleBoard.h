// The in-memory board of a PocketBeagle: its two GPIO controllers in the pin
// layer's fake backend, with the header pins installed. The backend is the
// process's and chosen once, so the first call must come before anything
// asks for it.

#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>

#include "util/BBBUtils.h"
#include "util/FakeGPIOBackend.h"
#include "util/GPIOBackend.h"
#include "util/GPIOUtils.h"

// A chips.json for $VYR_GPIO_FAKE.
inline const char* PocketBeagleChips() {
    return R"({"chips": [{"name": "gpiochip0", "label": "600000.gpio", "lines": 92},
                         {"name": "gpiochip1", "label": "601000.gpio", "lines": 52}]})";
}

// The header pins over the process's board, installed on first use.
inline BBBPinProvider& PocketBeagleBoardPins() {
    static BBBPinProvider* provider = [] {
        char pattern[] = "/tmp/vyr-board-XXXXXX";
        const std::string folder = mkdtemp(pattern);
        std::ofstream(folder + "/chips.json") << PocketBeagleChips();
        setenv("VYR_GPIO_FAKE", folder.c_str(), 1);
        static BBBPinProvider pins(PocketBeagle, GPIOBackend::current());
        PinCapabilities::InitGPIO("VYRD", &pins);
        return &pins;
    }();
    return *provider;
}

inline FakeGPIOBackend& PocketBeagleBoard() {
    PocketBeagleBoardPins();
    return dynamic_cast<FakeGPIOBackend&>(GPIOBackend::current());
}
