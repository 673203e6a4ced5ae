#pragma once

#include <cstdint>
#include <vector>

class PixelString;

// Test patterns that string outputs draw per port, in wire order, for the
// channel tester's "Output Specific" test types:
//   1    port number: the first portNumber + 1 nodes light, in a colour that
//        steps red, green, blue with the cycle; the rest stay dark
//   2    whole string: MAX_PIXEL_STRING_LENGTH white nodes, past the
//        configured count, so that every pixel wired to the port shows
//   999  pixel count: every configured byte at full, for the current-based
//        count (CurrentBasedPixelCountPixelStringTester)
// All run on the channel output thread.
class PixelStringTester {
public:
    virtual ~PixelStringTester() = default;

    // The tester of test type `type`, or null for a type no string draws.
    static PixelStringTester* getPixelStringTester(int type);

    // Once per frame before the ports' createTestData.
    virtual void prepareTestData(int cycle, float percent) {}
    // The port's test bytes; `length` comes in as the port's byte count and
    // goes out as the number of bytes returned (which may differ). Valid
    // until the next call.
    virtual uint8_t* createTestData(PixelString& port, int cycle, float percent, uint8_t* channelData,
                                    int& length) = 0;

protected:
    std::vector<uint8_t> bytes;
};
