// A sequence played by the real output registry and output thread into a
// BBShiftString entry over the simulated PRU 1 program; the independent
// reader of docs/shift-strings.md turns every frame the PRU took back into
// string bytes, which must show the sequence's frames in order.

#include <gtest/gtest.h>

#include "ShiftStringRig.h"
#include "panels/PanelPlayback.h"

namespace shiftstrings {
namespace {

constexpr uint32_t FRAMES = 40;
constexpr int PIXELS = 20;
// Strings 0-2 on slots (0, 0), (0, 1) and (5, 7), from channels 0, 60, 120.
const SlotPlace SLOTS[] = {{1, 0, 0}, {1, 0, 1}, {1, 5, 7}};
constexpr uint32_t CHANNELS = 3 * PIXELS * 3;

class ShiftStringPlayback : public ShiftStringTest {
protected:
    void SetUp() override {
        ShiftStringTest::SetUp();
        usePins(StringPins({std::begin(SLOTS), std::end(SLOTS)}));
        playback.prepare(StringsEntry({Port(0, 0, PIXELS), Port(1, 60, PIXELS), Port(2, 120, PIXELS)},
                                      static_cast<int>(CHANNELS)),
                         CHANNELS, FRAMES);
    }
    void TearDown() override {
        playback.finish();
        ShiftStringTest::TearDown();
    }

    panels::PanelPlayback playback{media};
};

TEST_F(ShiftStringPlayback, StringsShowTheSequenceFrameByFrame) {
    InitializeChannelOutputs();
    ASSERT_TRUE(WarningHolder::GetWarnings().empty()) << WarningHolder::GetWarnings().front().message();
    EXPECT_EQ(playback.play(), 0);
    // A PRU takes a frame within microseconds; the simulated one may not
    // have run since the last frame was handed over, and the stop would
    // replace that frame.
    ASSERT_TRUE(Eventually([&] { return pru1.word(2) == 0; })) << "the PRU never took the last frame";
    CloseChannelOutputs();
    EXPECT_TRUE(Eventually([&] { return pru1Program.stops() == 1; })) << "Close stops the program";

    const auto frames = pru1Program.frames();
    ASSERT_GT(frames.size(), FRAMES / 2);
    int lastShown = -1;
    size_t shown = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        std::vector<uint32_t> channels;
        for (const SlotPlace& slot : SLOTS) {
            for (uint8_t byte : StringBytes(frames[i].frame, slot.pin, slot.index, PIXELS * 3)) {
                channels.push_back(byte);
            }
        }
        const int frame = panels::FrameShown(channels, FRAMES, [](uint8_t v) { return uint32_t(v); });
        ASSERT_NE(frame, -2) << "frame " << i << " shows no frame of the sequence";
        if (frame >= 0) {
            EXPECT_GE(frame, lastShown) << "frame " << i;
            lastShown = frame;
            shown++;
        }
    }
    EXPECT_GE(shown, size_t(FRAMES) * 3 / 4) << "most sequence frames reach the strings";
    EXPECT_EQ(lastShown, int(FRAMES) - 1);
}

} // namespace
} // namespace shiftstrings
