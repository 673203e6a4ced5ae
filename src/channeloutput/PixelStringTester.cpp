/*
 * Fills the bytes a port sends during a test. The blink and pixel-count patterns let the port
 * prepare a normal frame, then overwrite its real segments inside the port's own buffer. The
 * whole-string pattern ignores the port and fills the tester's own vector instead.
 */
#include "channeloutput/PixelStringTester.h"

#include <algorithm>

#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"
#include "channeloutput/PixelString.h"

namespace {

constexpr int CHANNELS_PER_NODE = 3;

// The port's own bytes with every pixel of its strings at `lit`; smart
// receivers' signalling bytes stay, and an inverted port's line carries
// every bit the other way round.
uint8_t* LightPixels(PixelString& port, const uint8_t* channelData, bool lit, int& length) {
    uint8_t* bytes = port.prepareOutput(channelData);
    // On an inverted port, lit becomes 0xFF ^ 0xFF = 0x00 and dark becomes 0xFF.
    const uint8_t value = static_cast<uint8_t>((lit ? 0xFF : 0x00) ^ (port.inverted ? 0xFF : 0x00));
    int offset = 0;
    for (const VirtualString& vs : port.virtualStrings) {
        if (!vs.isSmartReceiver()) {
            std::fill(bytes + offset, bytes + offset + vs.chMapLen, value);
        }
        // Pseudo strings advance the offset too; otherwise later fills would land on signalling
        // bytes.
        offset += vs.chMapLen;
    }
    length = port.outputChannels;
    return bytes;
}

class PortBlinkTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString& port, int cycle, float, const uint8_t* channelData, int& length) override {
        // Port 0 lights on even cycles and port 1 on odd ones.
        return LightPixels(port, channelData, (cycle + port.portNumber) % 2 == 0, length);
    }
};

class WholeStringTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString&, int, float, const uint8_t*, int& length) override {
        // 1600 nodes of 3 channels give 4800 bytes, replacing the length passed in.
        length = MAX_PIXEL_STRING_LENGTH * CHANNELS_PER_NODE;
        bytes.assign(size_t(length), 255);
        return bytes.data();
    }
};

class PixelCountTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString& port, int, float, const uint8_t* channelData, int& length) override {
        return LightPixels(port, channelData, true, length);
    }
};

} // namespace

PixelStringTester* PixelStringTester::getPixelStringTester(int type) {
    // The testers are shared by all ports and live until the program exits, so callers must not
    // delete them.
    static PortBlinkTester portBlink;
    static WholeStringTester wholeString;
    static PixelCountTester pixelCount;
    switch (type) {
        case PORT_BLINK:
            return &portBlink;
        case WHOLE_STRING:
            return &wholeString;
        case CurrentBasedPixelCountPixelStringTester::TEST_TYPE:
            return &pixelCount;
        default:
            return nullptr;
    }
}
