/*
 * Ports register their pixels, start sets the status and a timer, overlay paints the registered
 * channels white in each frame, and the timer's measure turns currents into pixel counts. The
 * atomic status ties these steps together: overlay paints only while it reads MEASURING, and
 * measure or stop ends that state. The port map has a lock of its own because overlay runs on the
 * output thread.
 */
#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "OutputMonitor.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "channeloutput/ChannelLimits.h"

CurrentBasedPixelCountPixelStringTester CurrentBasedPixelCountPixelStringTester::INSTANCE;

namespace {

const char* const MEASURE_TIMER = "PixelCountMeasure";
constexpr uint32_t CHANNELS_PER_PIXEL = 3;

} // namespace

void CurrentBasedPixelCountPixelStringTester::setPortPixels(int port, uint32_t startChannel, int pixelCount) {
    std::lock_guard<std::mutex> guard(lock);
    if (pixelCount <= 0) {
        ports.erase(port);
    } else {
        ports[port] = PortPixels{startChannel, pixelCount};
    }
}

void CurrentBasedPixelCountPixelStringTester::start() {
    status = MEASURING;
    Timers::INSTANCE.addTimer(MEASURE_TIMER, GetTimeMS() + SETTLE_MS, [this] { measure(); });
}

void CurrentBasedPixelCountPixelStringTester::stop() {
    Timers::INSTANCE.stopTimer(MEASURE_TIMER);
    status = IDLE;
}

void CurrentBasedPixelCountPixelStringTester::overlay(uint8_t* channels) {
    if (status != MEASURING) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [port, pixels] : ports) {
        // Computed in 64 bits so that a large start or count cannot wrap around and pass the limit
        // check. 100 pixels from channel 30 give an end of 330, so bytes 30 to 329 are lit.
        const uint64_t end = uint64_t(pixels.startChannel) + uint64_t(pixels.pixelCount) * CHANNELS_PER_PIXEL;
        if (end <= VYRD_MAX_CHANNELS) {
            memset(channels + pixels.startChannel, 0xFF, end - pixels.startChannel);
        }
    }
}

void CurrentBasedPixelCountPixelStringTester::measure() {
    const int microampsPerPixel = getSettingInt("PixelCountMicroampsPerPixel");
    std::map<int, PortPixels> configured;
    {
        // Copying the map keeps the lock short: overlay takes it for each frame of a count and
        // need not wait for the monitor calls below.
        std::lock_guard<std::mutex> guard(lock);
        configured = ports;
    }
    for (const auto& [port, milliamps] : OutputMonitor::INSTANCE.GetPortCurrents()) {
        auto pixels = configured.find(port);
        if (pixels == configured.end()) {
            continue;
        }
        // Milliamps times 1000 are microamps: 1500 mA at 30000 microamps per pixel is 50 pixels.
        const int detected = int(std::lround(double(milliamps) * 1000.0 / microampsPerPixel));
        LogDebug(Loggers::ChannelOut, "Pixel count of port %d: %.1f mA is %d pixels, %d configured\n", port + 1,
                 double(milliamps), detected, pixels->second.pixelCount);
        OutputMonitor::INSTANCE.SetPixelCount(port, detected, pixels->second.pixelCount);
    }
    // A stop while this ran wins.
    int measuring = MEASURING;
    status.compare_exchange_strong(measuring, FINISHED);
}
