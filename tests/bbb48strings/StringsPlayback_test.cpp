// A sequence played by the real output registry and output thread into a
// BBB48String entry over the simulated PRU. The frames the PRU took are
// decoded from the documented layout alone and must show the sequence's
// frames in order; what lies in PRU memory is the frame, and a frame equal
// to the one before is not copied there again.

#include <gtest/gtest.h>

#include "StringPruProgram.h"
#include "StringsRig.h"
#include "panels/PanelPlayback.h"
#include "support/SimulatedPru.h"

namespace bbb48strings {
namespace {

constexpr int PORTS = 4;
constexpr int PORT_BYTES = 300;
constexpr uint32_t CHANNELS = PORTS * PORT_BYTES;
constexpr size_t FRAME_BYTES = 2400 * PORTS;
constexpr uint32_t FRAMES = 40;

// Port p sends channels p * 300 onward in RGB order at full brightness:
// byte j of slot p is channel p * 300 + j.
std::vector<uint32_t> Decode(const std::vector<uint8_t>& frame) {
    std::vector<uint32_t> channels(CHANNELS);
    for (int slot = 0; slot < PORTS; slot++) {
        for (int j = 0; j < PORT_BYTES; j++) {
            channels[size_t(slot) * PORT_BYTES + j] = frame[size_t(slot) + size_t(j) * PORTS];
        }
    }
    return channels;
}

class StringsPlayback : public StringsTest {
protected:
    void SetUp() override {
        StringsTest::SetUp();
        std::vector<Json::Value> ports;
        for (int p = 0; p < PORTS; p++) {
            ports.push_back(Port(p, p * PORT_BYTES, PORT_BYTES / 3));
        }
        playback.prepare(Entry(ports, CHANNELS), CHANNELS, FRAMES);
    }
    void TearDown() override {
        playback.finish();
        StringsTest::TearDown();
    }

    StringPruProgram program{FRAME_BYTES};
    SimulatedPru pru{sysroot, 1, 0, program.program()};
    panels::PanelPlayback playback{media};
};

TEST_F(StringsPlayback, StringsShowTheSequenceFrameByFrame) {
    InitializeChannelOutputs();
    ASSERT_TRUE(WarningHolder::GetWarnings().empty()) << WarningHolder::GetWarnings().front().message();
    EXPECT_EQ(playback.play(), 0);
    CloseChannelOutputs();
    EXPECT_TRUE(Eventually([&] { return program.askedToStop(); }));
    EXPECT_EQ(state(1), "stop");

    const auto frames = program.frames();
    ASSERT_GT(frames.size(), FRAMES / 2);
    int lastShown = -1;
    size_t shown = 0;
    size_t unchanged = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].command, uint32_t(PORT_BYTES));
        const int frame = panels::FrameShown(Decode(frames[i].ddr), FRAMES, [](uint8_t v) { return uint32_t(v); });
        ASSERT_NE(frame, -2) << "the frame shows no frame of the sequence";
        if (frame >= 0) {
            EXPECT_GE(frame, lastShown);
            shown += frame != lastShown;
            lastShown = frame;
        }
        if (frames[i].markSurvived) {
            unchanged++;
            EXPECT_EQ(frames[i].ddr, frames[i - 1].ddr) << "only an unchanged frame stays out of PRU memory";
        } else {
            EXPECT_EQ(frames[i].pruMemory, frames[i].ddr) << "PRU memory holds the frame";
        }
    }
    EXPECT_GE(shown, size_t(FRAMES) * 3 / 4) << "most sequence frames reach the strings";
    EXPECT_EQ(lastShown, int(FRAMES) - 1);
    RecordProperty("unchangedFrames", static_cast<int>(unchanged));
}

} // namespace
} // namespace bbb48strings
