/*
 * Turns the output's configuration into serial lanes, lays channel data out for the PRU and
 * produces the pin header and arguments for building its program. Read accepts or rejects each
 * configured output, and a negative start marks a lane as unused from then on.
 * GenerateSerialProgram may drop further lanes, so call it before relying on span. emptyFrame and
 * interleave share one layout, in which neighbouring bytes belong to neighbouring lanes, and the
 * frame has to come from emptyFrame because interleave leaves headers and unused lanes alone.
 */
#include "channeloutput/BBBSerialProgram.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "base/log.h"
#include "base/warnings.h"
#include "channeloutput/ChannelLimits.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

void LeaveOut(const std::string& why) {
    LogErr(Loggers::ChannelOut, "BBBSerial: %s\n", why.c_str());
    WarningHolder::AddWarning("BBBSerial: " + why);
}

} // namespace

// If two entries name the same lane, the later start wins, while `largest` keeps the highest count
// of all accepted entries.
SerialLanes SerialLanes::Read(const Json::Value& config, unsigned int outputStart) {
    SerialLanes lanes;
    lanes.isPixelnet = jsonString(config, "subType", "") == "Pixelnet";
    for (const Json::Value& output : jsonArray(config, "outputs")) {
        const int lane = jsonInt(output, "outputNumber", -1);
        // Configured channels count from 1, stored ones from 0. A missing startChannel gives -1,
        // which the signed 64-bit comparison below rejects as lying before the output.
        const int64_t first = int64_t(jsonInt(output, "startChannel", 0)) - 1;
        const std::string name = "output " + std::to_string(lane);
        if (lane < 0 || lane >= SERIAL_LANES) {
            LeaveOut(name + " is not one of the lanes 0-7; it is not sent.");
        } else if (first < outputStart) {
            LeaveOut(name + " starts at channel " + std::to_string(first + 1) + ", before the output's first channel " +
                     std::to_string(outputStart + 1) + "; it is not sent.");
        } else if (first + lanes.channels() > VYRD_MAX_CHANNELS) {
            LeaveOut(name + " needs " + std::to_string(lanes.channels()) + " channels from channel " +
                     std::to_string(first + 1) + ", past the last channel " + std::to_string(VYRD_MAX_CHANNELS) +
                     "; it is not sent.");
        } else {
            lanes.starts[lane] = static_cast<int>(first);
            lanes.largest = std::max(lanes.largest, jsonInt(output, "channelCount", 0));
        }
    }
    return lanes;
}

bool SerialLanes::anyUsed() const {
    return std::any_of(starts.begin(), starts.end(), [](int start) { return start >= 0; });
}

// Channels from the output's start to the end of the furthest lane, gaps included: lanes of 512
// channels at offsets 0 and 1024 give 1536. No used lane gives 0. The subtraction cannot wrap, as
// Read rejects starts before the output's.
unsigned int SerialLanes::span(unsigned int outputStart) const {
    unsigned int end = 0;
    for (int start : starts) {
        if (start >= 0) {
            end = std::max(end, static_cast<unsigned int>(start) - outputStart + channels());
        }
    }
    return end;
}

std::vector<unsigned char> SerialLanes::emptyFrame() const {
    std::vector<unsigned char> frame(frameBytes(), 0);
    if (isPixelnet) {
        for (size_t j = 0; j < PIXELNET_HEADER.size(); j++) {
            // Every lane sends the same header, so header byte j fills the eight bytes from j * 8.
            std::fill_n(frame.begin() + j * SERIAL_LANES, SERIAL_LANES, PIXELNET_HEADER[j]);
        }
    }
    return frame;
}

void SerialLanes::interleave(const unsigned char* data, unsigned int outputStart, unsigned char* frame) const {
    const int count = channels();
    for (int lane = 0; lane < SERIAL_LANES; lane++) {
        if (starts[lane] < 0) {
            continue;
        }
        const unsigned char* from = data + (starts[lane] - outputStart);
        // Channel k of a lane goes to byte k * 8 + lane after the header: channel 3 of lane 2
        // lands at 26.
        unsigned char* to = frame + headerBytes() * SERIAL_LANES + lane;
        for (int k = 0; k < count; k++) {
            to[size_t(k) * SERIAL_LANES] = from[k];
        }
    }
}

// Switches the pins of used lanes and changes `lanes`: those without a pin in the configuration
// are dropped.
SerialProgram GenerateSerialProgram(const Json::Value& pinConfig, SerialLanes& lanes) {
    SerialProgram program;
    const Json::Value& serial = jsonArray(pinConfig, "serial");
    std::ostringstream header;
    for (Json::ArrayIndex i = 0; i < serial.size(); i++) {
        const std::string name = jsonString(serial[i], "pin", "");
        const PinCapabilities& pin = PinCapabilities::getPinByName(name);
        // Only used lanes get their pin switched, but the defines below are written for every
        // listed pin. The index is tested first, as there may be more pins than lanes.
        if (i < SERIAL_LANES && lanes.used(int(i)) && pin.ptr()) {
            pin.configPin("pruout", true, "");
            program.configuredPins.push_back(name);
        }
        const auto* headerPin = dynamic_cast<const BBBPinCapabilities*>(pin.ptr());
        // A pin that is not a BBBPinCapabilities yields -1, which the cast turns into 255.
        const unsigned pruBit = static_cast<uint8_t>(headerPin ? headerPin->pru0Pin : -1);
        // The program drives a pin by its GPIO bank and its bit there.
        const unsigned n = i + 1;
        header << "#define ser" << n << "_gpio  " << pin.mappedGPIOIdx() << "\n";
        header << "#define ser" << n << "_pin  " << pin.mappedGPIO() << "\n\n";
        header << "#define ser" << n << "_pru30  " << pruBit << "\n\n";
    }
    program.header = header.str();
    // With six pins listed, lanes 6 and 7 are dropped.
    for (int lane = static_cast<int>(serial.size()); lane < SERIAL_LANES; lane++) {
        lanes.drop(lane);
    }
    if (!lanes.anyUsed()) {
        return program;
    }
    program.arguments.push_back(lanes.pixelnet() ? "-DPIXELNET" : "-DDMX");
    program.arguments.push_back("-DRUNNING_ON_PRU0");
    if (!lanes.pixelnet()) {
        const int largest = lanes.largestCount();
        // One more than the largest count: 100 gives 101 and 512 gives 513. A count outside 1-512,
        // such as 0 when none is configured, also gives 513.
        program.arguments.push_back("-DDATALEN=" + std::to_string(largest >= 1 && largest <= 512 ? largest + 1 : 513));
    }
    // Counts the listed pins, not the used lanes: eight pins with two lanes in use still give 8.
    program.arguments.push_back("-DNUMOUT=" + std::to_string(serial.size()));
    return program;
}
