// The BBBMatrix program's on-times, arguments and dimming overrides.

#include <gtest/gtest.h>

#include <fstream>

#include "channeloutput/BBBMatrixProgram.h"
#include "support/TempMediaDir.h"

namespace {

// Fields not set here keep MatrixGeometry's defaults, which the expected values rely on: colour
// depth 8, panels of 32 x 16 and 8 scan rows.
MatrixGeometry PsChainOfFour(int brightness) {
    MatrixGeometry g;
    g.outputCount = 1;
    g.longestChain = 4;
    g.brightness = brightness;
    return g;
}

TEST(MatrixPlaneTimes, OnTimesHalvePerPlaneFromTheFloor) {
    // Timing 2, one output, 4 panels of 32 x 16 at 8 scan rows, depth 8:
    // the cell 0x1000 lies below the floor 0x4500.
    EXPECT_EQ(MatrixTimingCell(2, 1, 4), 0x1000u);
    const PlaneTimes full = CalcPlaneTimes(2, PsChainOfFour(10));
    const uint32_t fullTimes[8] = {0x4500, 0x2280, 0x1140, 0x8A0, 0x450, 0x228, 0x114, 0x8A};
    const PlaneTimes dim = CalcPlaneTimes(2, PsChainOfFour(1));
    // A tenth of 0x4500 (17664) is 1766, or 0x6E6, and each later entry shifts that right once
    // more. The last would be 1766 >> 7 = 13, so the minimum of 20 applies.
    const uint32_t dimTimes[8] = {0x6E6, 0x373, 0x1B9, 0xDC, 0x6E, 0x37, 0x1B, 0x14};  // the last raised to 20
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(full.brightness[i], fullTimes[i]) << i;
        EXPECT_EQ(full.delay[i], 0u) << i;
        EXPECT_EQ(dim.brightness[i], dimTimes[i]) << i;
        EXPECT_EQ(dim.delay[i], 0x91Au) << i;
    }
}

TEST(MatrixPlaneTimes, TablesAndFloorsByDepth) {
    struct Case {
        int timing;
        int outputs;
        int chain;
        uint32_t cell;
    } cells[] = {{2, 8, 16, 0xc80d}, {1, 3, 1, 0x864}, {1, 5, 1, 0xa6a}, {0, 1, 1, 0xa65}, {7, 8, 1, 0xc90},
                 {0, 4, 2, 0x1906}, {2, 2, 16, 0x97ce}};
    for (const Case& c : cells) {
        EXPECT_EQ(MatrixTimingCell(c.timing, c.outputs, c.chain), c.cell) << c.timing << " " << c.outputs << "x" << c.chain;
    }
    struct Floor {
        int depth;
        uint32_t first;
    } floors[] = {{8, 0x4500}, {9, 0x6800}, {10, 0x8000}, {11, 0x9000}, {12, 0x9000}};
    // The cell for timing 2, one output and a chain of 4 is 0x1000, below every floor listed, so
    // the first on-time is the floor itself.
    for (const Floor& f : floors) {
        MatrixGeometry g = PsChainOfFour(10);
        g.colorDepth = f.depth;
        EXPECT_EQ(CalcPlaneTimes(2, g).brightness[0], f.first) << f.depth;
    }
}

TEST(MatrixArguments, RowLengthGrowsWithRowsPerScanRow) {
    // Two rows per scan row add no length: 2 panels x 32 columns = 64. With 4 scan rows there are
    // four rows for each, which doubles the length to 128.
    EXPECT_EQ(MatrixRowLength(2, 32, 16, 8), 64);
    EXPECT_EQ(MatrixRowLength(2, 32, 16, 4), 128);
    EXPECT_EQ(MatrixRowLength(2, 32, 16, 2), 256);
}

TEST(MatrixArguments, PlaneTimesFollowTheBitOrder) {
    PlaneTimes times = CalcPlaneTimes(2, PsChainOfFour(10));
    // Arguments come in pairs, on-time then delay, numbered down from 8 along the bit order. Index
    // 0 of the times belongs to plane 7, so plane 3 reads index 7 - 3 = 4, which is 0x450 = 1104.
    const std::vector<std::string> args = PlaneTimeArguments(times, {7, 3, 5, 1, 2, 6, 4, 0}, 8);
    ASSERT_EQ(args.size(), 16u);
    EXPECT_EQ(args[0], "-DBRIGHTNESS8=17664");  // plane 7 gets the longest on-time
    EXPECT_EQ(args[1], "-DDELAY8=0");
    EXPECT_EQ(args[2], "-DBRIGHTNESS7=1104");   // plane 3: 0x4500 >> 4
    EXPECT_EQ(args[14], "-DBRIGHTNESS1=138");   // plane 0: 0x8A
}

TEST(MatrixDimming, FileOverridesPlanesAndTurnsStatisticsOn) {
    TempMediaDir folder;
    // The numbers are hexadecimal, and the blank line uses up no plane: 100 20 goes to index 0 and
    // A0 30 to index 1.
    folder.write("dimming", "1\n\n100 20\nA0 30\n");
    PlaneTimes times = CalcPlaneTimes(2, PsChainOfFour(10));
    ApplyDimmingFile(folder.file("dimming"), times);
    EXPECT_TRUE(times.statsEnabled);
    EXPECT_EQ(times.brightness[0], 0x100u);
    EXPECT_EQ(times.delay[0], 0x20u);
    EXPECT_EQ(times.brightness[1], 0xA0u);
    EXPECT_EQ(times.brightness[2], 0x1140u) << "untouched";

    PlaneTimes unchanged = CalcPlaneTimes(2, PsChainOfFour(10));
    ApplyDimmingFile(folder.file("missing"), unchanged);
    EXPECT_FALSE(unchanged.statsEnabled);
    EXPECT_EQ(unchanged.brightness[0], 0x4500u);
}

} // namespace
