#include "channeloutput/PixelStringTester.h"

#include <algorithm>

#include "channeloutput/PixelString.h"

namespace {

constexpr int CHANNELS_PER_NODE = 3;

class PortNumberTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString& port, int cycle, float, uint8_t*, int& length) override {
        bytes.assign(size_t(std::max(length, 0)), 0);
        const size_t lit = std::min(bytes.size(), size_t(port.portNumber + 1) * CHANNELS_PER_NODE);
        const size_t colour = size_t(std::max(cycle, 0) % CHANNELS_PER_NODE);
        for (size_t byte = colour; byte < lit; byte += CHANNELS_PER_NODE) {
            bytes[byte] = 255;
        }
        return bytes.data();
    }
};

class WholeStringTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString&, int, float, uint8_t*, int& length) override {
        length = MAX_PIXEL_STRING_LENGTH * CHANNELS_PER_NODE;
        bytes.assign(size_t(length), 255);
        return bytes.data();
    }
};

class PixelCountTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString&, int, float, uint8_t*, int& length) override {
        bytes.assign(size_t(std::max(length, 0)), 255);
        return bytes.data();
    }
};

} // namespace

PixelStringTester* PixelStringTester::getPixelStringTester(int type) {
    static PortNumberTester portNumber;
    static WholeStringTester wholeString;
    static PixelCountTester pixelCount;
    switch (type) {
        case 1:
            return &portNumber;
        case 2:
            return &wholeString;
        case 999:
            return &pixelCount;
        default:
            return nullptr;
    }
}
