#pragma once

#include <cstdint>
#include <vector>

class PixelString;

// Test patterns that string outputs draw per port, in wire order, for the
// channel tester's "Output Specific" test types:
//   1    port blink: the ports light and go dark in turn, neighbours
//        opposite, so that a swapped or dead cable shows
//   2    whole string: MAX_PIXEL_STRING_LENGTH white nodes, past the
//        configured count, so that every pixel wired to the port shows
//   999  pixel count: every configured pixel at full, for the current-based
//        count (CurrentBasedPixelCountPixelStringTester)
// Types 1 and 999 leave smart receivers' signalling bytes as they are and
// follow a port's inversion. All run on the channel output thread.
class PixelStringTester {
public:
    static constexpr int PORT_BLINK = 1;
    static constexpr int WHOLE_STRING = 2;

    virtual ~PixelStringTester() = default;

    // The tester of test type `type`, or null for a type no string draws.
    static PixelStringTester* getPixelStringTester(int type);

    // Once per frame before the ports' createTestData.
    virtual void prepareTestData(int cycle, float percent) {}
    // The port's test bytes; `length` comes in as the port's byte count and
    // goes out as the number of bytes returned (which may differ). Valid
    // until the next call.
    virtual uint8_t* createTestData(PixelString& port, int cycle, float percent, const uint8_t* channelData,
                                    int& length) = 0;

protected:
    std::vector<uint8_t> bytes;
};
