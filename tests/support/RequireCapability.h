#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// Some tests need what a developer's machine may lack: root and network
// namespaces, the node senders, a built program. Run by hand they skip
// without it; under CI (the environment variable CI set and not empty) the
// test script has installed everything, so a lack there is a fault and the
// test fails with the same message instead of passing by never running.
inline bool CapabilitiesRequired() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

// Ends the test when `available` is false: a failure under CI, a skip
// otherwise. `message` may be a chain of `<<` operands.
#define REQUIRE_CAPABILITY(available, message) \
    if (!(available)) {                        \
        if (CapabilitiesRequired()) {          \
            GTEST_FAIL() << message;           \
        }                                      \
        GTEST_SKIP() << message;               \
    }
