#pragma once

#include <cstdint>

class PixelString;

// The bytes a string output sends for an "Output Specific" test of the
// channel tester, port by port, instead of the channel data. A test type
// without a tester (the pixel count, 999, lights channels itself) sends
// the channel data.
//
// Called on the channel output thread.
class PixelStringTester {
public:
    // Type 1: the ports blink, neighbours in turn, so that a swapped or
    // dead cable shows.
    static constexpr int PORT_BLINK = 1;

    // The tester of `testType`, or null.
    static const PixelStringTester* getPixelStringTester(int testType);

    virtual ~PixelStringTester() = default;

    // Anything the tester works out once per cycle, before the ports.
    virtual void prepareTestData(int cycle, float percent) const {}

    // The bytes port `string` sends in `cycle`: its output buffer, filled
    // from `channelData` and the test. `length` (in: the port's output
    // channels) is set to the bytes to send. Smart receivers' signalling
    // bytes stay as they are.
    virtual uint8_t* createTestData(PixelString& string, int cycle, float percent, const uint8_t* channelData,
                                    int& length) const = 0;
};
