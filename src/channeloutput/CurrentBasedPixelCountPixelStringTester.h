#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

// Counts the pixels on each port from the current they draw. A count lights
// every configured pixel of the ports (full white), lets the current settle,
// reads each port's current, and divides it by what one lit pixel draws (the
// setting PixelCountMicroampsPerPixel); the result goes to the port
// registry with the configured count beside it.
//
// The channel tester runs it as its "Output Specific" test of type
// TEST_TYPE. Ports tell it their pixels with setPortPixels.
class CurrentBasedPixelCountPixelStringTester {
public:
    static CurrentBasedPixelCountPixelStringTester INSTANCE;

    static constexpr int TEST_TYPE = 999;
    // getCurrentStatus
    static constexpr int IDLE = 0;
    static constexpr int MEASURING = 1;
    static constexpr int FINISHED = 2;
    // How long the pixels are lit before the current is read.
    static constexpr uint64_t SETTLE_MS = 500;

    // Port `port` (0-based) drives `pixelCount` pixels of three channels
    // from the 0-based channel `startChannel`; 0 pixels forgets the port.
    void setPortPixels(int port, uint32_t startChannel, int pixelCount);

    // Lights the pixels from now on and measures on the main thread once
    // they have settled; a count already under way starts again.
    void start();
    // Ends a count (measured or not); the status goes back to IDLE.
    void stop();
    int getCurrentStatus() const { return status; }

    // Lights the configured pixels in the channel buffer while a count runs;
    // called for every frame on the channel output thread.
    void overlay(uint8_t* channels);

private:
    struct PortPixels {
        uint32_t startChannel;
        int pixelCount;
    };

    void measure();

    std::mutex lock;
    std::map<int, PortPixels> ports;  // guarded by lock
    std::atomic<int> status{IDLE};
};
