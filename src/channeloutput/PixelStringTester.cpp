#include "PixelStringTester.h"

#include <algorithm>

#include "PixelString.h"

namespace {

class PortBlinkTester : public PixelStringTester {
public:
    uint8_t* createTestData(PixelString& string, int cycle, float, const uint8_t* channelData,
                            int& length) const override {
        uint8_t* bytes = string.prepareOutput(channelData);
        const bool lit = (cycle + string.portNumber) % 2 == 0;
        // An inverted port's line carries every bit the other way round.
        const uint8_t value = static_cast<uint8_t>((lit ? 0xFF : 0x00) ^ (string.inverted ? 0xFF : 0x00));
        int offset = 0;
        for (const VirtualString& vs : string.virtualStrings) {
            if (!vs.isSmartReceiver()) {
                std::fill(bytes + offset, bytes + offset + vs.chMapLen, value);
            }
            offset += vs.chMapLen;
        }
        length = string.outputChannels;
        return bytes;
    }
};

} // namespace

const PixelStringTester* PixelStringTester::getPixelStringTester(int testType) {
    static const PortBlinkTester portBlink;
    return testType == PORT_BLINK ? &portBlink : nullptr;
}
