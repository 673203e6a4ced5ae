// The configuration every LED panel output shares: keys and defaults, the
// gamma table, bit-plane orders, panel layout, sub-matrices, interleaves and
// the automatic model's name.

#include <gtest/gtest.h>

#include <set>

#include "channeloutput/Matrix.h"
#include "channeloutput/PanelConfig.h"
#include "channeloutput/PanelInterleaveHandler.h"
#include "channeloutput/PanelMatrix.h"

namespace {

// Calls the shared panel functions directly on small JSON entries, with no output loaded, and
// checks their results mostly against tables of cases. ReadPanelSettings() turns an entry into
// settings, which BuildPanelLayout() takes together with the same entry to produce each panel's
// pixel map; the gamma, bit order, name, sub-matrix and interleave tests stand on their own. Text
// that does not parse fails the test, but the value is still returned and the test goes on.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

// A negative depth means its absolute value with the blank row switched on, unless
// panelOutputBlankRow says otherwise. Depths of 0, 5 and 13 fall back to the depth passed in, and
// brightness 0 or 11 to 10; neither is clamped to the nearest limit. A scan of 0 becomes half the
// height: 32 gives 16.
TEST(PanelSettings, DefaultsAndLimits) {
    struct Case {
        const char* entry;
        int depth;
        bool blankRow;
        int brightness;
        int scan;
    } cases[] = {
        {"{}", 8, false, 10, 8},
        {R"({"panelColorDepth": -10})", 10, true, 10, 8},
        {R"({"panelColorDepth": -9, "panelOutputBlankRow": false})", 9, false, 10, 8},
        {R"({"panelColorDepth": 5})", 8, false, 10, 8},
        {R"({"panelColorDepth": 13})", 8, false, 10, 8},
        {R"({"panelColorDepth": 0})", 8, false, 10, 8},
        {R"({"brightness": 0})", 8, false, 10, 8},
        {R"({"brightness": 11})", 8, false, 10, 8},
        {R"({"brightness": 1})", 8, false, 1, 8},
        {R"({"panelScan": 0, "panelHeight": 32})", 8, false, 10, 16},
        {R"({"panelScan": 4})", 8, false, 10, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const PanelSettings s = ReadPanelSettings(Parse(c.entry), 8);
        EXPECT_EQ(s.colorDepth, c.depth);
        EXPECT_EQ(s.outputBlankRow, c.blankRow);
        EXPECT_EQ(s.brightness, c.brightness);
        EXPECT_EQ(s.panelScan, c.scan);
    }
    // The second argument is the depth used when the entry names none.
    EXPECT_EQ(ReadPanelSettings(Parse("{}"), 12).colorDepth, 12);
    const PanelSettings sizes = ReadPanelSettings(Parse(R"({"panelWidth": 0, "panelHeight": 0})"), 8);
    EXPECT_EQ(sizes.panelWidth, 32);
    EXPECT_EQ(sizes.panelHeight, 16);
    // Wrong numbers are replaced by defaults, but a value of the wrong type throws.
    EXPECT_THROW(ReadPanelSettings(Parse(R"({"panelWidth": "wide"})"), 8), JsonTypeError);
}

// Both ends of the range, 0.01 and 50, are still accepted; text that is no number is treated like
// a value outside it.
TEST(PanelSettings, GammaTextFallsBackOutsideItsRange) {
    struct Case {
        const char* gamma;
        float value;
    } cases[] = {{"not a number", 2.2f}, {"0.009", 2.2f}, {"0.01", 0.01f}, {"50", 50.0f}, {"50.5", 2.2f}, {"1.8", 1.8f}};
    for (const Case& c : cases) {
        Json::Value entry;
        entry["gamma"] = c.gamma;
        EXPECT_FLOAT_EQ(ReadPanelSettings(entry, 8).gamma, c.value) << c.gamma;
    }
}

// A value is (entry / 255)^gamma times the top step, rounded. The top step is 2^depth - 1 from
// depth 8 up, so 4095 at depth 12, but stays 255 at depth 6. A result that would round to 0 is
// lifted to 1 once it is large enough: 0.31 is, 0.21 is not.
TEST(PanelGamma, Table) {
    struct Case {
        float gamma;
        int depth;
        int entry;
        uint16_t value;
    } cases[] = {
        {1.0f, 12, 128, 2056},  // 2055.53 rounds up
        {1.0f, 12, 255, 4095}, {1.0f, 9, 255, 511}, {1.0f, 10, 255, 1023}, {1.0f, 11, 255, 2047},
        {1.0f, 8, 255, 255},   {2.2f, 8, 0, 0},     {2.2f, 8, 255, 255},   {2.2f, 6, 255, 255},
        {2.2f, 8, 1, 0},       // far below a quarter
        {2.2f, 8, 20, 1},      // 0.96 rounds to 1
        {2.2f, 12, 10, 3},     // 3.29
        {2.2f, 8, 10, 0},      // 0.21: not lifted
        {2.2f, 8, 12, 1},      // 0.31 rounds to 0 and is lifted
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PanelGammaCurve(c.gamma, c.depth)[c.entry], c.value)
            << "gamma " << c.gamma << " depth " << c.depth << " entry " << c.entry;
    }
    // The small depths lift their lowest steps.
    const auto six = PanelGammaCurve(2.2f, 6);
    // The entries are compared with each other and not with a number, so the test fixes which of
    // them share a step but not how high it is.
    EXPECT_EQ(six[2], six[3]);
    EXPECT_EQ(six[3], six[4]);
    const auto seven = PanelGammaCurve(2.2f, 7);
    EXPECT_EQ(seven[1], seven[2]);
}

// The flag chooses between the spread order and a plain countdown. Either way the highest plane
// comes first and plane 0 last.
TEST(PanelBitOrder, ByDepthSpreadsPlanesByRowCountsDown) {
    EXPECT_EQ(PanelBitOrder(8, false), (std::vector<int>{7, 3, 5, 1, 2, 6, 4, 0}));
    EXPECT_EQ(PanelBitOrder(12, false), (std::vector<int>{11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0}));
    EXPECT_EQ(PanelBitOrder(8, true), (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
    for (int depth = 6; depth <= 12; depth++) {
        const std::vector<int> order = PanelBitOrder(depth, false);
        // A set drops duplicates, so a plane listed twice in place of another would leave fewer
        // than depth entries.
        EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), size_t(depth)) << depth;
        EXPECT_EQ(order.front(), depth - 1);
        EXPECT_EQ(order.back(), 0);
    }
}

TEST(PanelModelName, FromDescriptionOrNameWithANumberWhenTaken) {
    std::set<std::string> taken;
    // Holds taken by reference, so the assignments further down change its answers.
    auto exists = [&](const std::string& name) { return taken.count(name) > 0; };
    struct Case {
        const char* entry;
        const char* name;
    } cases[] = {
        {"{}", "LED Panels"},
        {R"({"LEDPanelMatrixName": "Wall"})", "Wall"},
        {R"({"LEDPanelMatrixName": ""})", "LED Panels"},
        {R"({"LEDPanelMatrixName": "Wall", "description": "Tree"})", "Tree"},
        {R"({"LEDPanelMatrixName": "Wall", "description": ""})", ""},
    };
    // A description wins whenever the key is present, even when it is empty, while an empty matrix
    // name falls back to the default.
    for (const Case& c : cases) {
        EXPECT_EQ(PanelModelName(Parse(c.entry), exists), c.name) << c.entry;
    }
    taken = {"Tree", "Tree-1"};
    EXPECT_EQ(PanelModelName(Parse(R"({"description": "Tree"})"), exists), "Tree-2");
    taken = {"LED Panels"};
    EXPECT_EQ(PanelModelName(Parse("{}"), exists), "LED Panels-1");
}

TEST(PanelLayout, PixelMapsFollowOffsetsOrientationAndColourOrder) {
    Json::Value entry = Parse(R"({"colorOrder": "BGR", "panels": [
        {"outputNumber": 0, "panelNumber": 0, "xOffset": 0, "yOffset": 0, "orientation": "N"},
        {"outputNumber": 0, "panelNumber": 1, "xOffset": 4, "yOffset": 0, "orientation": "U", "colorOrder": "GRB"},
        {"outputNumber": 1, "panelNumber": 0, "xOffset": 0, "yOffset": 2, "orientation": "L"}]})");
    PanelSettings settings = ReadPanelSettings(entry, 8);
    // The entry gives no panel size, so the defaults of 32 x 16 would apply; 4 x 2 matches its
    // offsets and keeps the indexes small enough to work out by hand.
    settings.panelWidth = 4;
    settings.panelHeight = 2;
    std::string error;
    auto layout = BuildPanelLayout(entry, settings, 8, 16, error);
    ASSERT_TRUE(layout) << error;
    EXPECT_EQ(layout->Width(), 8);
    EXPECT_EQ(layout->Height(), 6);  // the turned panel is 2 wide and 4 high
    EXPECT_EQ(entry["panels"][0]["colorOrder"], "BGR") << "the output's order is written back";
    EXPECT_EQ(layout->PanelsOnOutput(0), (std::vector<int>{0, 1}));
    // The first channel of a matrix pixel, with 8 pixels to a row: node(2, 1) is (8 + 2) x 3 = 30.
    auto node = [&](int mx, int my) { return uint32_t(my * 8 + mx) * 3; };
    const auto& normal = layout->Panel(0).pixelMap();
    // A map is indexed by panel row, column and colour: row 1, column 2, red is entry (4 + 2) x 3
    // = 18, and it must hold channel 30 + 2 = 32.
    EXPECT_EQ(normal[(1 * 4 + 2) * 3 + 0], node(2, 1) + 2) << "BGR: red is the third channel";
    const auto& upside = layout->Panel(1).pixelMap();
    EXPECT_EQ(upside[0], node(7, 1) + 1) << "pixel (0, 0) of a turned panel is the matrix's far corner; GRB";
    const auto& left = layout->Panel(2).pixelMap();
    // This panel covers columns 0 to 1 and rows 2 to 5 of the matrix. Its pixel (x, y) lands on
    // column y, row 5 - x, so x = 3 in the top row comes to (0, 2).
    EXPECT_EQ(left[0], node(0, 5) + 2);  // top left of the panel: bottom left of its place
    EXPECT_EQ(left[(1 * 4 + 0) * 3], node(1, 5) + 2);
    EXPECT_EQ(left[(0 * 4 + 3) * 3], node(0, 2) + 2);

    Json::Value inverted = Parse(R"({"invertedData": 1, "panels": [{"outputNumber": 0, "panelNumber": 0}]})");
    settings.invertedData = 1;
    auto flipped = BuildPanelLayout(inverted, settings, 8, 16, error);
    // The matrix is now a single panel 4 pixels wide, so its bottom row starts at channel 12. The
    // entry names no colour order; the 2 comes from the BGR still held in settings.
    EXPECT_EQ(flipped->Panel(0).pixelMap()[0], uint32_t(1 * 4) * 3 + 2) << "inverted data counts rows from the bottom";
}

// The limits 8 and 16 are counts, so the first numbers refused are 8 and 16 themselves. A negative
// offset is refused with the same text.
TEST(PanelLayout, PanelsOutsideTheOutputsAreRefused) {
    for (const char* panel : {R"({"outputNumber": 8, "panelNumber": 0})", R"({"outputNumber": 0, "panelNumber": 16})",
                              R"({"outputNumber": -1, "panelNumber": 0})", R"({"xOffset": -32})"}) {
        Json::Value entry;
        entry["panels"].append(Parse(panel));
        std::string error;
        EXPECT_FALSE(BuildPanelLayout(entry, ReadPanelSettings(entry, 8), 8, 16, error)) << panel;
        EXPECT_NE(error.find("outputs run from 0 to 7, chain positions from 0 to 15"), std::string::npos) << error;
    }
}

TEST(SubMatrices, CopyIntoTheirRectangleClippedToTheMatrix) {
    // A 4 x 2 matrix from channel 0 and a 3 x 2 block from channel 100
    // shown at (2, 1): only its first two columns and first row fit.
    Json::Value entry = Parse(R"({"subMatrices": [
        {"enabled": 1, "startChannel": 101, "width": 3, "height": 2, "xOffset": 2, "yOffset": 1},
        {"enabled": 0, "startChannel": 1, "width": 4, "height": 2, "xOffset": 0, "yOffset": 0}]})");
    // startChannel counts from 1, so 101 is index 100 of the buffer, well clear of the 24 channels
    // of the matrix.
    auto matrix = BuildSubMatrices(entry, 0, 4, 2);
    std::vector<unsigned char> channels(200, 0);
    for (int i = 0; i < 18; i++) {
        channels[100 + i] = static_cast<unsigned char>(i + 1);
    }
    matrix->OverlaySubMatrices(channels.data());
    std::vector<unsigned char> expected(24, 0);
    for (int i = 0; i < 6; i++) {
        // The target starts at byte 18 and takes two pixels, the values 1 to 6. The third pixel, 7
        // to 9, and the second row, 10 to 18, are cut off; comparing all 24 bytes also catches one
        // that wraps to another row.
        expected[(1 * 4 + 2) * 3 + i] = static_cast<unsigned char>(i + 1);
    }
    EXPECT_EQ(std::vector<unsigned char>(channels.begin(), channels.begin() + 24), expected);
}

// With 8-column blocks, x 9 is column 1 of block 1, and each block takes 16 slots of the scan row,
// 8 for each group of rows. At y 5 the second group gives 16 + 8 + 1 = 25 for 8s; 8z mirrors the
// column within the block, 16 + 8 + (7 - 1) = 30.
TEST(PanelInterleave, PlainStripeAndZigZag) {
    struct Case {
        const char* interleave;
        int x;
        int y;
        int xOut;
        int yOut;
    } cases[] = {
        // 32 x 16 at 1/8 scan: every row a scan row of its own.
        {"", 5, 7, 5, 7},
        // 32 x 16 at 1/4 scan: rows 0-3 and 4-7 share scan rows 0-3, in
        // blocks of 8 columns, the upper rows' block first.
        {"8s", 0, 0, 0, 0},   {"8s", 9, 1, 17, 1},  {"8s", 9, 5, 25, 1},
        {"8z", 9, 5, 30, 1},  // the second group's block runs backwards
        {"4z", 0, 4, 7, 0},   {"4z", 31, 7, 60, 3},
    };
    for (const Case& c : cases) {
        const int scan = std::string(c.interleave).empty() ? 8 : 4;
        auto handler = PanelInterleaveHandler::createHandler(c.interleave, 32, 16, scan);
        ASSERT_TRUE(handler) << c.interleave;
        EXPECT_TRUE(handler->fitsScan()) << c.interleave;
        // Starting from -1, which no case expects, shows up a map() that leaves either result
        // unset.
        int x = -1;
        int y = -1;
        handler->map(c.x, c.y, x, y);
        EXPECT_EQ(x, c.xOut) << c.interleave << " " << c.x << "," << c.y;
        EXPECT_EQ(y, c.yOut) << c.interleave << " " << c.x << "," << c.y;
    }
    // An unknown interleave gives a null handler and not the plain one, so callers must test the
    // pointer before they use it.
    for (const char* unknown : {"3s", "8q", "zz", "64z"}) {
        EXPECT_FALSE(PanelInterleaveHandler::createHandler(unknown, 32, 16, 4)) << unknown;
    }
    // No interleave at 1/4 scan puts rows 4-7 outside the four scan rows.
    EXPECT_FALSE(PanelInterleaveHandler::createHandler("", 32, 16, 4)->fitsScan());
    // Each slot of a scan row is used once.
    auto handler = PanelInterleaveHandler::createHandler("8z", 32, 16, 4);
    // Eight rows of 32 pixels fill four scan rows of 64 slots. The set drops duplicates, so 256
    // entries mean that no two pixels share a slot.
    std::set<std::pair<int, int>> slots;
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 32; x++) {
            int xo = 0;
            int yo = 0;
            handler->map(x, y, xo, yo);
            slots.insert({xo, yo});
        }
    }
    EXPECT_EQ(slots.size(), 256u);
}

} // namespace
