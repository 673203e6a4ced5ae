// A sequence played by the real output registry and output thread into a
// BBBMatrix entry over the simulated PRU. An independent decoder, written
// from the frame layout alone, turns every frame the PRU took back into
// panel pixels and finds the sequence frame they show.

#include <gtest/gtest.h>

#include <cmath>

#include "PanelRig.h"
#include "support/CounterSequence.h"
#include "support/OutputPlayback.h"
#include "support/SimulatedPru.h"
#include "vseq/VSEQPatterns.h"

namespace panels {
namespace {

constexpr int WIDTH = 32;
constexpr int HEIGHT = 16;
constexpr int SCAN = 8;
constexpr int CHAIN = 2;
constexpr int DEPTH = 8;
constexpr int MATRIX_WIDTH = 64;
constexpr int CHANNELS = MATRIX_WIDTH * 32 * 3;
constexpr size_t FRAME_BYTES = DEPTH * CHAIN * WIDTH * (HEIGHT / 2) * 16;
constexpr size_t PLANE_ROW_WORDS = 4 * WIDTH * CHAIN * HEIGHT / (2 * SCAN);
constexpr size_t ROW_WORDS = PLANE_ROW_WORDS * DEPTH;
constexpr uint32_t FRAMES = 40;
constexpr int BUFFERS = 4;
constexpr uint32_t BUFFER_STEP = 0x12000;  // a frame and 8 KiB, in whole pages

struct Pin {
    int bank;
    int bit;
};
// [output][half][red, green, blue] of the cape in PanelRig.h, as the
// PocketBeagle's header table and its two GPIO controllers place them.
const Pin PINS[2][2][3] = {{{{1, 13}, {1, 14}, {1, 15}}, {{1, 16}, {1, 17}, {1, 19}}},
                           {{{1, 21}, {1, 20}, {1, 22}}, {{1, 26}, {1, 25}, {2, 0}}}};

// 8-bit channel value -> what an 8-bit panel shows with gamma 2.2.
uint32_t Corrected(uint8_t value) {
    const float shown = powf(value / 255.0f, 2.2f) * 255.0f;
    const float rounded = roundf(shown);
    return rounded == 0.0f && shown > 0.25f ? 1 : static_cast<uint32_t>(rounded);
}

// The channel values (after correction) that a frame shows, in channel order.
std::vector<uint32_t> Decode(const std::vector<uint8_t>& bytes, bool byRow) {
    const uint32_t* words = reinterpret_cast<const uint32_t*>(bytes.data());
    const int byDepth[DEPTH] = {7, 3, 5, 1, 2, 6, 4, 0};
    std::vector<uint32_t> channels(CHANNELS, 0);
    for (int output = 0; output < 2; output++) {
        for (int chain = 0; chain < CHAIN; chain++) {
            // The panel nearest the connector is clocked out last.
            const size_t panelWords = size_t(CHAIN - chain - 1) * WIDTH * 4;
            const bool grb = output == 1 && chain == 1;
            for (int y = 0; y < HEIGHT / 2; y++) {
                for (int x = 0; x < WIDTH; x++) {
                    for (int plane = 0; plane < DEPTH; plane++) {
                        const int bit = byRow ? DEPTH - 1 - plane : byDepth[plane];
                        const size_t word = panelWords + 4 * x +
                                            (byRow ? y * ROW_WORDS + plane * PLANE_ROW_WORDS
                                                   : plane * PLANE_ROW_WORDS * SCAN + y * PLANE_ROW_WORDS);
                        for (int half = 0; half < 2; half++) {
                            const int row = output * HEIGHT + y + half * HEIGHT / 2;
                            const size_t node = (size_t(row) * MATRIX_WIDTH + chain * WIDTH + x) * 3;
                            for (int colour = 0; colour < 3; colour++) {
                                const Pin& pin = PINS[output][half][colour];
                                if (words[word + pin.bank] & (1u << pin.bit)) {
                                    const int offset = grb ? (colour == 0 ? 1 : colour == 1 ? 0 : 2) : colour;
                                    channels[node + offset] |= 1u << bit;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    return channels;
}

// The sequence frame a decoded frame shows, -1 for a dark frame, -2 for none.
int FrameShown(const std::vector<uint32_t>& channels) {
    if (std::all_of(channels.begin(), channels.end(), [](uint32_t v) { return v == 0; })) {
        return -1;
    }
    for (uint32_t frame = 0; frame < FRAMES; frame++) {
        bool match = true;
        for (uint32_t c = 0; c < CHANNELS && match; c++) {
            match = channels[c] == Corrected(vseq::counterPatternValue(frame, c));
        }
        if (match) {
            return static_cast<int>(frame);
        }
    }
    return -2;
}

class MatrixPlayback : public PanelTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        Json::Value entry = MatrixEntry();
        entry["panelOutputOrder"] = GetParam();
        Json::Value root;
        root["channelOutputs"].append(entry);
        ASSERT_TRUE(SaveJsonToFile(root, media.file("config/channeloutputs.json")));
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), CHANNELS, FRAMES, 50));
    }
    SimulatedPru panelPru{sysroot, 1, FRAME_BYTES};
    SimulatedPru copyPru{sysroot, 0, FRAME_BYTES};
    OutputPlayback playback{media};
};

TEST_P(MatrixPlayback, PanelsShowTheSequenceFrameByFrame) {
    InitializeChannelOutputs();
    ASSERT_TRUE(WarningHolder::GetWarnings().empty()) << WarningHolder::GetWarnings().front().message();
    // Init's last blanking frame is the first this test follows. Init hands
    // over two frames back to back, in buffers 0 and 3, and the simulation
    // may take only one of them.
    ASSERT_TRUE(Eventually([&] { return panelPru.word(1) == 0 && panelPru.frameCount() > 0; }))
        << "Init's blanking frames never reached the PRU";
    const size_t first = panelPru.frameCount() - 1;

    ASSERT_TRUE(playback.play("show.vseq"));
    EXPECT_FALSE(panelPru.sawExit());
    // A PRU takes a frame within microseconds; the simulated one may not
    // have run since the last frame was handed over, and the exit command
    // would replace that frame.
    ASSERT_TRUE(Eventually([&] { return panelPru.word(1) == 0; })) << "the PRU never took the last frame";
    CloseChannelOutputs();
    EXPECT_TRUE(Eventually([&] { return panelPru.sawExit(); })) << "Close sends the exit command";
    for (const char* pin : {"P2-01", "P2-02", "P2-17", "P2-24", "P2-28"}) {
        EXPECT_NE(request(pin), GPIORequestType::Output) << pin << " is back to default";
    }

    const auto frames = panelPru.frames();
    ASSERT_GT(frames.size(), first + FRAMES / 2);
    int lastShown = -1;
    std::vector<int> shown;
    // The ring runs on backwards from Init's buffers 0 and 3: each frame one
    // buffer below the one before. A frame the simulation missed on a
    // starved machine shows as a step of two.
    size_t singleSteps = 0;
    int previous = -1;
    for (size_t i = first; i < frames.size(); i++) {
        const int buffer = static_cast<int>((frames[i].address - PruSysroot::DDR_ADDRESS) / BUFFER_STEP);
        const int step = (previous - buffer + BUFFERS) % BUFFERS;
        if (i > first) {
            EXPECT_NE(step, 0) << "frame " << i << " reuses the buffer being shown";
            singleSteps += step == 1;
        } else {
            EXPECT_TRUE(buffer == 0 || buffer == 3) << "Init's last frame is in buffer " << buffer;
        }
        previous = buffer;
        const int frame = FrameShown(Decode(frames[i].bytes, GetParam()));
        ASSERT_NE(frame, -2) << "frame " << i << " shows no frame of the sequence";
        if (frame >= 0) {
            EXPECT_GE(frame, lastShown) << "frame " << i;
            lastShown = frame;
            shown.push_back(frame);
        }
    }
    EXPECT_GE(singleSteps * 10, (frames.size() - first - 1) * 9) << "buffers are used in the order 0, 3, 2, 1";
    EXPECT_GE(shown.size(), size_t(FRAMES) * 3 / 4) << "most sequence frames reach the panels";
    EXPECT_EQ(lastShown, int(FRAMES) - 1);
}

INSTANTIATE_TEST_SUITE_P(PlaneOrders, MatrixPlayback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByRow" : "ByDepth"; });

} // namespace
} // namespace panels
