/*
 * Chooses the GPIO backend on the first call and returns that same object for the rest of the
 * process.
 */
#include "util/GPIOBackend.h"

#include <cstdlib>

#include "util/FakeGPIOBackend.h"
#include "util/GPIODBackend.h"

GPIOBackend& GPIOBackend::current() {
    static const std::unique_ptr<GPIOBackend> backend = []() -> std::unique_ptr<GPIOBackend> {
        const char* fixture = getenv("VYR_GPIO_FAKE");
        if (fixture && *fixture) {
            // An unusable fixture gives null and falls through to the real chips.
            if (auto board = FakeGPIOBackend::FromFixture(fixture)) {
                return board;
            }
        }
        return std::make_unique<GPIODBackend>();
    }();
    return *backend;
}
