// The BBShiftPanel frame pieces: bit slicing of lane values against a
// decoder written from the layouts in docs/led-panels.md, where each channel
// lands, frames prepared by a worker pool against the same frames prepared
// by one thread, and the command-block tables.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "channeloutput/FrameTaskPool.h"
#include "channeloutput/PanelMatrix.h"
#include "channeloutput/PanelPixelMaps.h"
#include "non-gpl/BBShiftPanel/ShiftPanelControl.h"
#include "non-gpl/BBShiftPanel/ShiftPanelFrames.h"

namespace {

// Bit `bit` of lane `lane`'s component `k` in column x of a plane row.
int PlaneBit(const std::vector<uint8_t>& plane, int x, int k, int lane) { return (plane[6 * x + k] >> lane) & 1; }

// The same of a PWM column at byte 96 c of `frame`.
int PWMBit(const std::vector<uint8_t>& frame, int c, int k, int lane, int bit) {
    // A column takes 96 bytes, 16 groups of 6 component bytes with the group of bit 15 first. For
    // column 2, component 0, bit 15 is in byte 192 and bit 0 in byte 282.
    return (frame[96 * c + 6 * (15 - bit) + k] >> lane) & 1;
}

// The fixed seed makes the values the same in each run, so a failing column or lane can be
// reproduced. The cast keeps the low 16 bits of each 32-bit draw.
std::vector<uint16_t> RandomValues(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint16_t> values(count);
    for (uint16_t& v : values) {
        v = static_cast<uint16_t>(random());
    }
    return values;
}

// The input holds 48 values per column, 8 lanes for each of 6 components, and the output one byte
// per component with a bit per lane. The 0xA5 fill shows where the mapping wrote, so the test
// checks its bounds as well as its bits.
TEST(PanelPixelMaps, BitPlanesHoldEachLanesBitOfEachComponent) {
    constexpr int COLUMNS = 5;
    const std::vector<uint16_t> pixels = RandomValues(COLUMNS * 48, 7);
    // Depths 8 and 9 lie on either side of a byte boundary of the 16-bit values; 1 and 16 are the
    // extremes.
    for (uint32_t depth : {1u, 6u, 8u, 9u, 12u, 16u}) {
        SCOPED_TRACE(depth);
        // Columns 1 ... 4; the planes hold one column more, which must stay.
        std::vector<std::vector<uint8_t>> planes(16, std::vector<uint8_t>(COLUMNS * 6, 0xA5));
        // There are pointers for 16 planes at any depth, so a write to a plane beyond the depth
        // lands in memory the test can inspect.
        uint8_t* pointers[16];
        for (int b = 0; b < 16; b++) {
            pointers[b] = planes[b].data();
        }
        // The range is counted in values, not columns: 48 up to but excluding 240 is columns 1 to
        // 4. The output starts at column 0 of the planes whatever the first value is.
        MapPixelsByDepth16(pixels.data(), 48, COLUMNS * 48, depth, pointers);
        for (int b = 0; b < 16; b++) {
            for (int x = 0; x < COLUMNS; x++) {
                for (int k = 0; k < 6; k++) {
                    if (b >= int(depth) || x == COLUMNS - 1) {
                        ASSERT_EQ(planes[b][6 * x + k], 0xA5) << "plane " << b << " column " << x << " is not written";
                        continue;
                    }
                    for (int lane = 0; lane < 8; lane++) {
                        // The x + 1 makes up for the mapping starting at column 1: plane column 0,
                        // component 2, lane 3 comes from value 48 + 16 + 3 = 67.
                        const int expected = (pixels[(x + 1) * 48 + k * 8 + lane] >> b) & 1;
                        ASSERT_EQ(PlaneBit(planes[b], x, k, lane), expected)
                            << "plane " << b << " column " << x << " component " << k << " lane " << lane;
                    }
                }
            }
        }
    }
}

// Unlike the plane mapping, the output position here follows the column number: both pointers are
// the starts of whole buffers, and column 2 goes to byte 192, not byte 0. Several ranges can
// therefore fill one frame without touching each other's columns.
TEST(PanelPixelMaps, PWMColumnsLandAtTheirOwnPlaceMostSignificantBitFirst) {
    constexpr int COLUMNS = 6;
    const std::vector<uint16_t> pixels = RandomValues(COLUMNS * 48, 11);
    std::vector<uint8_t> frame(COLUMNS * 96, 0xA5);
    // The bounds are columns, with the end excluded: 2, 3 and 4 are written.
    MapPixelsForPWM(pixels.data(), 2, 5, frame.data());
    for (int c = 0; c < COLUMNS; c++) {
        for (int k = 0; k < 6; k++) {
            for (int lane = 0; lane < 8; lane++) {
                for (int bit = 0; bit < 16; bit++) {
                    if (c < 2 || c >= 5) {
                        ASSERT_EQ(frame[96 * c + 6 * (15 - bit) + k], 0xA5) << "column " << c << " is another row's";
                    } else {
                        ASSERT_EQ(PWMBit(frame, c, k, lane, bit), (pixels[c * 48 + k * 8 + lane] >> bit) & 1)
                            << "column " << c << " component " << k << " lane " << lane << " bit " << bit;
                    }
                }
            }
        }
    }
}

// Each chunk is a half-open range that begins where the one before ends, so no channel is mapped
// twice or left out. The last chunk may be short, as the 4464 channels from 65536 to 70000 are,
// and no channels give no chunk.
TEST(ShiftPanelFrames, ChannelsAreMappedInChunksOf32768) {
    using Chunks = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(ShiftPanelFrames::MappingChunks(0), Chunks{});
    EXPECT_EQ(ShiftPanelFrames::MappingChunks(32768), (Chunks{{0, 32768}}));
    EXPECT_EQ(ShiftPanelFrames::MappingChunks(70000), (Chunks{{0, 32768}, {32768, 65536}, {65536, 70000}}));
}

// Two panels of 32 x 16 in one chain on output 0, whose data is on lane 5:
// chain position 0 at matrix x 0, position 1 at x 32. The panel nearest the
// connector is clocked out last.
struct Chain {
    PanelMatrix layout{32, 16, 0};
    // The index is the output and the value its lane. Output 0 sits on lane 5, so code that took
    // the output number for the lane would give offsets that are 5 too low.
    std::array<uint8_t, 8> lanes{5, 1, 2, 3, 4, 0, 6, 7};
    Chain() {
        layout.AddPanel(0, 0, 'N', 0, 0, kColorOrderRGB);
        layout.AddPanel(0, 1, 'N', 32, 0, kColorOrderRGB);
    }
};

// Not a true identity: 0 becomes 1 and 255 becomes 4081. The values rise strictly, so different
// channel values stay different, and they fit the 12-bit depth used in these tests.
std::array<uint16_t, 256> Identity() {
    std::array<uint16_t, 256> gamma{};
    for (int i = 0; i < 256; i++) {
        gamma[i] = static_cast<uint16_t>(i * 16 + 1);
    }
    return gamma;
}

// An offset is row * 64 * 48 + column * 48, plus 24 for the lower half of the panel, 8 per colour
// and the lane. Pixel 33,9 in green is in scan row 1, lower half; its panel is clocked out first,
// so its column is 1, which gives 3072 + 48 + 24 + 8 + 5 = 3157.
TEST(ShiftPanelFrames, ChannelsLandInTheirColumnRowComponentAndLane) {
    struct Case {
        bool pwm;
        int x, y, colour;
        int32_t offset;
    } cases[] = {
        // column 32 + x for the panel nearest the connector; row y, lane 5
        {false, 0, 0, 0, 32 * 48 + 5},
        {false, 32, 1, 2, 64 * 48 + 0 * 48 + 16 + 5},
        {false, 33, 9, 1, 64 * 48 * 1 + 1 * 48 + 24 + 8 + 5},
        // PWM: column X is at X / 16 + (X mod 16) * 4
        {true, 0, 0, 0, 2 * 48 + 5},
        {true, 1, 0, 1, 6 * 48 + 8 + 5},
        {true, 32, 0, 0, 0 * 48 + 5},
        {true, 47, 0, 2, 60 * 48 + 16 + 5},
        {true, 48, 8, 0, 1 * 48 + 24 + 5},
        {true, 32, 1, 0, 64 * 48 + 5},
    };
    Chain chain;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.pwm ? "PWM" : "shift") << " pixel " << c.x << "," << c.y);
        // Panel size and scan keep their defaults, which must describe 32 x 16 panels at 1/8 scan
        // for the 8 rows and 64 columns expected below.
        ShiftPanelGeometry geometry;
        geometry.longestChain = 2;
        geometry.pwm = c.pwm;
        geometry.colorDepth = c.pwm ? 16 : 12;
        std::string error;
        auto frames = ShiftPanelFrames::Create(geometry, chain.layout, chain.lanes, 64 * 16 * 3, Identity(), error);
        ASSERT_NE(frames, nullptr) << error;
        EXPECT_EQ(frames->rows(), 8);
        EXPECT_EQ(frames->rowLength(), 64);
        // The table is indexed by input channel, three to a pixel: pixel 33,9 in green is channel
        // (9 * 64 + 33) * 3 + 1 = 1828. In the PWM cases the factor 4 is the number of 16-column
        // groups in a 64-column row, so neighbouring pixels lie 4 columns apart.
        EXPECT_EQ(frames->channelOffsets()[(c.y * 64 + c.x) * 3 + c.colour], c.offset);
    }
}

// The frame is prepared once with dark channels and once with the uncovered ones at full. An
// offset of -1 has to be skipped; used as an index, it would write in front of the values.
TEST(ShiftPanelFrames, ChannelsNoPanelShowsNeverReachTheFrame) {
    // One panel at x 32 of a matrix 64 wide: columns 0 ... 31 show nothing.
    PanelMatrix layout(32, 16, 0);
    layout.AddPanel(0, 0, 'N', 32, 0, kColorOrderRGB);
    ShiftPanelGeometry geometry;
    std::string error;
    std::array<uint8_t, 8> lanes{0, 1, 2, 3, 4, 5, 6, 7};
    auto frames = ShiftPanelFrames::Create(geometry, layout, lanes, 64 * 16 * 3, Identity(), error);
    ASSERT_NE(frames, nullptr) << error;
    EXPECT_EQ(frames->channelOffsets()[0], -1);
    std::vector<unsigned char> channels(64 * 16 * 3, 0);
    FrameTaskPool pool;
    // Both frames start as zeros, so bytes that prepare leaves alone compare equal and a
    // difference can come only from the channels.
    std::vector<uint8_t> dark(frames->frameBytes());
    frames->prepare(channels.data(), dark.data(), pool);
    for (int y = 0; y < 16; y++) {
        // Fills the left 32 pixels, 96 channels, of each 192-channel row, and stops just short of
        // the panel.
        std::fill_n(channels.begin() + y * 64 * 3, 32 * 3, 255);
    }
    std::vector<uint8_t> uncovered(frames->frameBytes(), 0);
    frames->prepare(channels.data(), uncovered.data(), pool);
    EXPECT_EQ(uncovered, dark);
}

// A refusal is a null result with the reason in the error string. The texts are compared in full,
// so a geometry refused for another reason fails the test too.
TEST(ShiftPanelFrames, RefusedGeometries) {
    struct Case {
        const char* what;
        int panelWidth, panelHeight, panelScan;
        const char* interleave;
        bool pwm;
        const char* error;
    } cases[] = {
        {"unknown interleave", 32, 16, 8, "7q", false, "Failed to create panel interleave handler for \"7q\""},
        {"64 scan rows", 32, 128, 64, "", false,
         "panels of 128 rows with the interleave \"\" need 64 scan rows; at most 32 can be driven"},
        {"PWM row of 40 columns", 20, 16, 8, "", true,
         "PWM panels need scan rows of whole driver chips of 16 columns, but these are 40 columns long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PanelMatrix layout(c.panelWidth, c.panelHeight, 0);
        layout.AddPanel(0, 0, 'N', 0, 0, kColorOrderRGB);
        layout.AddPanel(0, 1, 'N', c.panelWidth, 0, kColorOrderRGB);
        // The 2 is the longest chain and matches the two panels added above. In the PWM case it
        // makes rows of 2 * 20 = 40 columns, which is not a multiple of 16.
        ShiftPanelGeometry geometry{c.panelWidth, c.panelHeight, c.panelScan, c.interleave, 2, c.pwm ? 16 : 12,
                                    c.pwm, false};
        std::string error;
        std::array<uint8_t, 8> lanes{0, 1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(ShiftPanelFrames::Create(geometry, layout, lanes, size_t(layout.Width()) * layout.Height() * 3,
                                           Identity(), error),
                  nullptr);
        EXPECT_EQ(error, c.error);
    }
}

// Eight outputs of 4 panels of 64 x 32 at 1/16 scan, filled at random: a pool
// of any size prepares the frame the output thread prepares alone.
TEST(ShiftPanelFrames, PoolAndSingleThreadFramesAreByteEqual) {
    PanelMatrix layout(64, 32, 0);
    for (int output = 0; output < 8; output++) {
        for (int chain = 0; chain < 4; chain++) {
            // Orientation and colour order change along the chain, so that the compared frames
            // depend on more than one way of placing channels.
            layout.AddPanel(output, chain, "NUNU"[chain], chain * 64, output * 32, VyrColorOrder(chain % 6));
        }
    }
    // 256 x 256 pixels give 196608 channels, exactly six chunks of 32768, so there is work to
    // divide among the workers.
    const size_t channelCount = size_t(layout.Width()) * layout.Height() * 3;
    std::vector<unsigned char> channels(channelCount);
    std::mt19937 random(3);
    for (unsigned char& c : channels) {
        c = static_cast<unsigned char>(random());
    }
    const std::array<uint8_t, 8> lanes{7, 6, 5, 4, 3, 2, 1, 0};
    struct Kind {
        const char* name;
        bool pwm;
        bool byRow;
    } kinds[] = {{"planes by depth", false, false}, {"planes by row", false, true}, {"PWM", true, false}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ShiftPanelGeometry geometry{64, 32, 16, "", 4, kind.pwm ? 16 : 12, kind.pwm, kind.byRow};
        std::string error;
        auto frames = ShiftPanelFrames::Create(geometry, layout, lanes, channelCount, Identity(), error);
        ASSERT_NE(frames, nullptr) << error;
        std::vector<uint8_t> alone(frames->frameBytes(), 0);
        {
            FrameTaskPool none;
            frames->prepare(channels.data(), alone.data(), none);
        }
        // Two empty frames would also be equal; this makes sure that the reference holds data.
        EXPECT_NE(std::count(alone.begin(), alone.end(), 0), ptrdiff_t(alone.size()));
        // hardware_concurrency() may return 0 where the number is unknown, which then repeats the
        // case without workers.
        for (unsigned workers : {0u, 1u, 4u, std::thread::hardware_concurrency()}) {
            FrameTaskPool pool;
            EXPECT_EQ(pool.start(workers), workers);
            // The reference began as zeros and this frame begins as 0x5A, so a byte that prepare
            // does not write shows up as a difference. The later passes start from a finished
            // frame and would reveal bits that depend on the old contents.
            std::vector<uint8_t> shared(frames->frameBytes(), 0x5A);
            for (int pass = 0; pass < 3; pass++) {
                frames->prepare(channels.data(), shared.data(), pool);
                ASSERT_EQ(shared, alone) << workers << " workers, pass " << pass;
            }
        }
    }
}

// The two tables belong together: from brightness 2 to 4 the word falls while the divider falls
// too, and 8 to 10 share divider 3 and differ only in the word. Neither column alone shows the
// order of the steps.
TEST(ShiftPanelControl, PWMBrightnessWordsAndClockDividers) {
    const uint16_t words[10] = {0x080, 0x1FE, 0x17C, 0x0FA, 0x280, 0x2B8, 0x2F0, 0x328, 0x3A0, 0x3EA};
    const uint8_t dividers[10] = {10, 9, 8, 7, 6, 5, 4, 3, 3, 3};
    for (int b = 1; b <= 10; b++) {
        EXPECT_EQ(PWMBrightnessWord(b), words[b - 1]) << "brightness " << b;
        EXPECT_EQ(PWMClockDivider(b), dividers[b - 1]) << "brightness " << b;
    }
}

TEST(ShiftPanelControl, PWMRegisterBlockClocksFiveRegistersPerDataLine) {
    const auto block = PWMRegisterBlock(16, 3);
    // Read back: register r, data line k, the most significant bit first.
    auto value = [&](int reg, int k) {
        uint16_t v = 0;
        for (int bit = 0; bit < 16; bit++) {
            const uint8_t byte = block[reg * 96 + bit * 6 + k];
            EXPECT_TRUE(byte == 0x00 || byte == 0xFF);
            v = static_cast<uint16_t>(v << 1 | (byte ? 1 : 0));
        }
        return v;
    };
    const uint16_t expected[5][6] = {{0x0F70, 0x0F70, 0x0F70, 0x0F70, 0x0F70, 0x0F70},
                                     {0xFD7D, 0xF17D, 0xDD7D, 0xFD7D, 0xF17D, 0xDD7D},
                                     {0x4007, 0x4007, 0x4007, 0x4007, 0x4007, 0x4007},
                                     {0x0040, 0x0040, 0x0040, 0x0040, 0x0040, 0x0040},
                                     {0, 0, 0, 0, 0, 0}};
    for (int reg = 0; reg < 5; reg++) {
        for (int k = 0; k < 6; k++) {
            EXPECT_EQ(value(reg, k), expected[reg][k]) << "register " << reg + 1 << " line " << k;
        }
    }
}

// An entry is an on-time and a word with the row address from bit 24 up. By depth, the rows run
// inside each plane; by row, the planes run inside each row. Each plane below the top halves the
// time: with 0x4000 for plane 5, plane 2 gets 0x4000 >> 3 = 0x800.
TEST(ShiftPanelControl, BrightnessTableFollowsThePlaneOrder) {
    using Table = std::vector<ShiftPanelBrightness>;
    constexpr uint32_t ROW1 = 1u << 24;
    struct Case {
        const char* what;
        ShiftPanelTiming timing;
        Table table;
    } cases[] = {
        // 0x8000 at brightness 5; depth 6 shows planes 5, 2, 1, 4, 3, 0.
        {"by depth", {64, 2, 6, 5, 0, false, false},
         {{0x4000, 0}, {0x4000, ROW1}, {0x800, 0}, {0x800, ROW1}, {0x400, 0}, {0x400, ROW1},
          {0x2000, 0}, {0x2000, ROW1}, {0x1000, 0}, {0x1000, ROW1}, {0x200, 0}, {0x200, ROW1}}},
        {"by row with the blank row", {64, 2, 2, 10, 0, true, true},
         {{0x8000, 0x80000000u}, {0x4000, 0}, {0x8000, ROW1 | 0x80000000u}, {0x4000, ROW1}}},
        {"one row of four low", {300, 5, 1, 10, 2, true, false},
         {{0xB000, 14u << 24}, {0xB000, 13u << 24}, {0xB000, 11u << 24}, {0xB000, 7u << 24}, {0xB000, 4u << 24}}},
    };
    // With the blank row, bit 31 is set on the first plane of each row only. In the one-low case,
    // rows 0 to 3 clear one of four address bits (14, 13, 11, 7), while row 4 is expected as the
    // plain number 4.
    for (const Case& c : cases) {
        EXPECT_EQ(ShiftPanelBrightnessTable(c.timing), c.table) << c.what;
    }
    // The longest plane's on-time grows with the row length.
    const std::pair<int, uint32_t> lengths[] = {{256, 0x8000}, {257, 0xB000}, {384, 0xB000}, {385, 0xD000}};
    // One row, one plane and brightness 10 leave a single unscaled entry. The limits are
    // inclusive: 256 columns still get 0x8000, and 257 get 0xB000.
    for (const auto& [rowLength, onTime] : lengths) {
        EXPECT_EQ(ShiftPanelBrightnessTable({rowLength, 1, 1, 10, 0, false, false}).front().onTime, onTime)
            << rowLength;
    }
}

} // namespace
