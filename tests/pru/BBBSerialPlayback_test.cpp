// A sequence played by the real output registry and output thread into a
// BBBSerial entry over the simulated PRU 0. A decoder written from the frame
// layout alone takes every frame the program took apart into its lanes and
// finds the sequence frame they carry.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SerialRig.h"
#include "support/CapturedLog.h"
#include "support/CounterSequence.h"
#include "support/OutputPlayback.h"
#include "support/SimulatedPru.h"
#include "vseq/VSEQPatterns.h"

namespace pru {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t FRAMES = 40;
constexpr uint32_t CHANNELS = 14000;

struct Protocol {
    const char* subType;
    std::vector<uint8_t> header;
    int laneChannels;
    // Lanes 0, 1 and 5, as (lane, 1-based start channel).
    std::vector<std::pair<int, int>> lanes;
};

const Protocol PROTOCOLS[] = {
    {"DMX", {0x00}, 512, {{0, 1}, {1, 513}, {5, 2001}}},
    {"Pixelnet", {0xAA, 0x55, 0x55, 0xAA, 0x15, 0x5D}, 4096, {{0, 1}, {1, 4097}, {5, 9001}}},
};

class SerialPlayback : public SerialTest, public ::testing::WithParamInterface<Protocol> {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        std::vector<Lane> lanes;
        for (const auto& [lane, start] : GetParam().lanes) {
            lanes.push_back({lane, start, GetParam().laneChannels});
        }
        Json::Value root;
        root["channelOutputs"].append(SerialEntry(GetParam().subType, lanes, "Serial8"));
        ASSERT_TRUE(SaveJsonToFile(root, media.file("config/channeloutputs.json")));
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), CHANNELS, FRAMES, 50));
    }
    // The sequence frame whose channels a taken frame's lanes carry; -1 for
    // a dark frame, -2 for none.
    int FrameCarried(const std::vector<uint8_t>& bytes) const {
        const Protocol& p = GetParam();
        std::vector<std::vector<uint8_t>> lanes;
        for (const auto& [lane, start] : p.lanes) {
            std::vector<uint8_t> laneBytes = LaneBytes(bytes, lane);
            lanes.emplace_back(laneBytes.begin() + p.header.size(), laneBytes.end());
        }
        const auto dark = [](const std::vector<uint8_t>& lane) {
            return std::all_of(lane.begin(), lane.end(), [](uint8_t v) { return v == 0; });
        };
        if (std::all_of(lanes.begin(), lanes.end(), dark)) {
            return -1;
        }
        for (uint32_t frame = 0; frame < FRAMES; frame++) {
            bool match = true;
            for (size_t l = 0; l < lanes.size() && match; l++) {
                const uint32_t first = p.lanes[l].second - 1;
                for (int k = 0; k < p.laneChannels && match; k++) {
                    match = lanes[l][k] == vseq::counterPatternValue(frame, first + k);
                }
            }
            if (match) {
                return static_cast<int>(frame);
            }
        }
        return -2;
    }

    SimulatedPru pru0{sysroot, 0, 8 * (GetParam().header.size() + GetParam().laneChannels)};
    OutputPlayback playback{media};
    CapturedLog log{"warn"};
};

TEST_P(SerialPlayback, LanesCarryTheSequenceFrameByFrame) {
    InitializeChannelOutputs();
    ASSERT_TRUE(WarningHolder::GetWarnings().empty()) << WarningHolder::GetWarnings().front().message();
    ASSERT_TRUE(playback.play("show.vseq"));
    // The last frame may still be on its way: Close drops a frame the
    // sending thread has not handed over yet.
    Eventually([&] { return pru0.frameCount() > 0 && FrameCarried(pru0.frames().back().bytes) == int(FRAMES) - 1; },
               1000ms);
    EXPECT_FALSE(pru0.sawExit());
    CloseChannelOutputs();
    EXPECT_TRUE(Eventually([&] { return pru0.sawExit(); })) << "Close stops the program";

    const auto frames = pru0.frames();
    ASSERT_FALSE(frames.empty());
    const Protocol& p = GetParam();
    int lastCarried = -1;
    std::vector<int> carried;
    for (size_t i = 0; i < frames.size(); i++) {
        const std::vector<uint8_t>& bytes = frames[i].bytes;
        if (!frames[i].fresh) {
            // Sent again from the copy the program has: the frame before.
            ASSERT_GT(i, 0u);
            EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.end(), frames[i - 1].bytes.begin() + 1)) << "frame " << i;
            continue;
        }
        for (int lane = 0; lane < 8; lane++) {
            const std::vector<uint8_t> laneBytes = LaneBytes(bytes, lane);
            EXPECT_TRUE(std::equal(p.header.begin(), p.header.end(), laneBytes.begin())) << "frame " << i << " lane " << lane;
        }
        const int frame = FrameCarried(bytes);
        ASSERT_NE(frame, -2) << "frame " << i << " carries no frame of the sequence";
        if (frame >= 0) {
            EXPECT_GT(frame, lastCarried) << "frame " << i << " is fresh, so it differs from the one before";
            lastCarried = frame;
            carried.push_back(frame);
        }
    }
    EXPECT_GE(carried.size(), size_t(FRAMES) * 3 / 4) << "most sequence frames reach the lanes";
    // A simulation starved on a busy machine may not take a frame within a
    // frame period; the output then skips it, and says so.
    if (!log.contains("frames were skipped because the PRU program was busy")) {
        EXPECT_EQ(lastCarried, int(FRAMES) - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SerialPlayback, ::testing::ValuesIn(PROTOCOLS),
                         [](const auto& info) { return std::string(info.param.subType); });

} // namespace
} // namespace pru
