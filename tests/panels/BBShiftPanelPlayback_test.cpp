// A sequence played by the real output registry and output thread into a
// BBShiftPanel entry of plain or PWM panels over the simulated PRU program.
// An independent decoder, written from the frame layouts in
// docs/led-panels.md alone, turns every frame the PRU took back into panel
// pixels and finds the sequence frame they show.

#include <gtest/gtest.h>

#include <cmath>

#include "PanelPlayback.h"
#include "ShiftPanelRig.h"

namespace panels {
namespace {

using namespace std::chrono_literals;

constexpr int WIDTH = 32;
constexpr int HALF = 8;
constexpr int CHAIN = 2;
constexpr int ROWS = 8;
constexpr int ROW_LENGTH = WIDTH * CHAIN;
constexpr int MATRIX_WIDTH = 64;
constexpr int CHANNELS = MATRIX_WIDTH * 32 * 3;
constexpr int LANE_OF_OUTPUT[2] = {7, 0};  // the ShiftCape pins
constexpr uint32_t FRAMES = 40;

// 8-bit channel value -> the 12-bit value shown with gamma 2.2.
uint32_t Corrected(uint8_t value) {
    const float shown = powf(value / 255.0f, 2.2f) * 4095.0f;
    const float rounded = roundf(shown);
    return rounded == 0.0f && shown > 0.25f ? 1 : static_cast<uint32_t>(rounded);
}

// Bit `bit` of the value in scan row r, column slot s, component k, lane l.
int PlainBit(const std::vector<uint8_t>& frame, int r, int s, int k, int l, int bit) {
    // Depth 12 by depth: the (plane, row) blocks plane by plane, in this order.
    static const int ORDER[12] = {11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0};
    const int position = static_cast<int>(std::find(ORDER, ORDER + 12, bit) - ORDER);
    const size_t block = size_t(position) * ROWS + r;
    return (frame[block * ROW_LENGTH * 6 + 6 * s + k] >> l) & 1;
}
int PWMBit(const std::vector<uint8_t>& frame, int r, int s, int k, int l, int bit) {
    return (frame[(size_t(r) * ROW_LENGTH + s) * 96 + 6 * (15 - bit) + k] >> l) & 1;
}

// The channel values a frame shows, in channel order.
std::vector<uint32_t> Decode(const std::vector<uint8_t>& frame, bool pwm) {
    std::vector<uint32_t> channels(CHANNELS, 0);
    for (int output = 0; output < 2; output++) {
        for (int chain = 0; chain < CHAIN; chain++) {
            for (int y = 0; y < HALF; y++) {
                for (int x = 0; x < WIDTH; x++) {
                    // The panel nearest the connector is clocked out last;
                    // PWM rows run through channel n of every driver chip first.
                    const int column = x + WIDTH * (CHAIN - 1 - chain);
                    const int slot = pwm ? column / 16 + (column % 16) * (ROW_LENGTH / 16) : column;
                    for (int half = 0; half < 2; half++) {
                        const int row = output * 16 + y + half * HALF;
                        const size_t node = (size_t(row) * MATRIX_WIDTH + chain * WIDTH + x) * 3;
                        for (int colour = 0; colour < 3; colour++) {
                            uint32_t value = 0;
                            for (int bit = 0; bit < (pwm ? 16 : 12); bit++) {
                                const int k = half * 3 + colour;
                                const int set = pwm ? PWMBit(frame, y, slot, k, LANE_OF_OUTPUT[output], bit)
                                                    : PlainBit(frame, y, slot, k, LANE_OF_OUTPUT[output], bit);
                                value |= uint32_t(set) << bit;
                            }
                            channels[node + colour] = value;
                        }
                    }
                }
            }
        }
    }
    return channels;
}

class ShiftPanelPlayback : public ShiftPanelTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ShiftPanelTest::SetUp();
        playback.prepare(ShiftPanelEntry(GetParam()), CHANNELS, FRAMES);
    }
    void TearDown() override {
        playback.finish();
        ShiftPanelTest::TearDown();
    }

    PanelPlayback playback{media};
};

TEST_P(ShiftPanelPlayback, PanelsShowTheSequenceFrameByFrame) {
    InitializeChannelOutputs();
    ASSERT_TRUE(WarningHolder::GetWarnings().empty()) << WarningHolder::GetWarnings().front().message();
    EXPECT_EQ(playback.play(), 0);
    // A PRU takes a frame within microseconds; the simulated one may not
    // have run since the last frame was handed over, and the exit command
    // would replace that frame.
    ASSERT_TRUE(Eventually([&] { return panelPru.halfWord(4) == 0; })) << "the PRU never took the last frame";
    CloseChannelOutputs();
    EXPECT_TRUE(Eventually([&] { return panelProgram.exits() == 1; })) << "Close stops the program";

    const auto frames = panelProgram.frames();
    ASSERT_GT(frames.size(), FRAMES / 2);
    int lastShown = -1;
    size_t shown = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        const int frame = FrameShown(Decode(frames[i].bytes, GetParam()), FRAMES, Corrected);
        ASSERT_NE(frame, -2) << "frame " << i << " shows no frame of the sequence";
        if (frame >= 0) {
            EXPECT_GE(frame, lastShown) << "frame " << i;
            lastShown = frame;
            shown++;
        }
    }
    EXPECT_GE(shown, size_t(FRAMES) * 3 / 4) << "most sequence frames reach the panels";
    EXPECT_EQ(lastShown, int(FRAMES) - 1);
    EXPECT_TRUE(panelProgram.faults().empty()) << ::testing::PrintToString(panelProgram.faults());
}

INSTANTIATE_TEST_SUITE_P(PanelKinds, ShiftPanelPlayback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PWM" : "Plain"; });

} // namespace
} // namespace panels
