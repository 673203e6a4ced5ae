#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/json.h"

// What the serial PRU program is built from: the lanes an output entry
// uses, the pin header for the cape's "serial" pins, and the build script's
// arguments. The frame the program sends interleaves the lanes: byte j of
// lane i sits at j * SERIAL_LANES + i.
constexpr int SERIAL_LANES = 8;

class SerialLanes {
public:
    static constexpr int DMX_CHANNELS = 512;
    static constexpr int PIXELNET_CHANNELS = 4096;
    // A lane's header ahead of its channels: the start code, or the six
    // bytes that open a Pixelnet packet.
    static constexpr std::array<unsigned char, 6> PIXELNET_HEADER = {0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D};

    // The lanes of an output entry ("subType", "outputs") whose channels
    // begin at the 0-based `outputStart`. An entry naming a lane outside
    // 0-7, or whose channels begin before the output or run past the
    // channel buffer, is left out after a warning.
    static SerialLanes Read(const Json::Value& config, unsigned int outputStart);

    bool pixelnet() const { return isPixelnet; }
    // The 0-based first channel of lane `lane`, or -1 when it is unused.
    int start(int lane) const { return starts[lane]; }
    bool used(int lane) const { return starts[lane] >= 0; }
    bool anyUsed() const;
    void drop(int lane) { starts[lane] = -1; }
    int largestCount() const { return largest; }

    int channels() const { return isPixelnet ? PIXELNET_CHANNELS : DMX_CHANNELS; }
    int headerBytes() const { return isPixelnet ? int(PIXELNET_HEADER.size()) : 1; }
    int laneBytes() const { return headerBytes() + channels(); }
    size_t frameBytes() const { return size_t(laneBytes()) * SERIAL_LANES; }
    // Channels from `outputStart` to the end of the highest lane: what the
    // output must be handed so that every lane's data is there.
    unsigned int span(unsigned int outputStart) const;

    // A frame with every lane's header and zero data.
    std::vector<unsigned char> emptyFrame() const;
    // Copies each used lane's channels from `data`, which begins at channel
    // `outputStart`, into `frame` (frameBytes() long).
    void interleave(const unsigned char* data, unsigned int outputStart, unsigned char* frame) const;

private:
    bool isPixelnet = false;
    std::array<int, SERIAL_LANES> starts{-1, -1, -1, -1, -1, -1, -1, -1};
    int largest = 0;
};

struct SerialProgram {
    // SerialPinConfiguration.hp.
    std::string header;
    std::vector<std::string> arguments;
    // The "serial" pins set up for the PRU, to be given back on failure.
    std::vector<std::string> configuredPins;
};

// The program for `lanes` on the cape `pinConfig`. Lanes past the cape's
// "serial" list become unused; the pins of the used lanes are set up for
// PRU output.
SerialProgram GenerateSerialProgram(const Json::Value& pinConfig, SerialLanes& lanes);
