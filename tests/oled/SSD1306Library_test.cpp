/*
 * Checks the display library through its global functions, mostly by reading single bytes of the
 * frame buffer after a few drawing calls. The library keeps panel, font and cursor in globals, so
 * the drawing tests call Panel() before a case to start from a known state and a clear frame. The
 * last two tests use a DisplayRig instead: they count the messages that Display() sends to an
 * emulated controller and make chosen writes fail. Most tests are tables, and the failure text
 * names the case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "oled/DisplayRig.h"
#include "oled/SSD1306_OLED.h"

namespace {

// The library's panel and text state for one case, drawn into a clear frame.
void Panel(int width, int height, int commandSet, int rotation = 0) {
    // Sets every global the cases change, since a font, size or rotation left by one case would
    // alter the next.
    LED_DISPLAY_WIDTH = width;
    LED_DISPLAY_HEIGHT = height;
    LED_DISPLAY_TYPE = commandSet;
    setRotation(static_cast<uint8_t>(rotation));
    setTextSize(1);
    setTextColor(1);
    setTextWrap(true);
    setTextFont(nullptr);
    setCursor(0, 0);
    clearDisplay();
}

// Returns a copy, so a picture can be kept while the next Panel() clears the buffer. The buffer
// must hold at least `bytes` bytes.
std::vector<uint8_t> Frame(size_t bytes) { return std::vector<uint8_t>(frameBuffer(), frameBuffer() + bytes); }

// A mono pixel is bit y % 8 of byte (y / 8) * 128 + x, so (127, 63) is bit 7 of byte 1023, and
// rotation 2 turns it into bit 0 of byte 0. A grey pixel is half of byte y * 64 + x / 2, so (2, 1)
// is the high nibble of byte 65.
TEST(SSD1306Library, PixelsLandWhereTheRotationAndCommandSetSay) {
    struct Case {
        const char* what;
        int width, height, set, rotation;
        std::vector<std::pair<int, int>> points;
        // Paired with points by index, so both lists need the same length. Colour 0 clears, 1 sets
        // and 2 inverts.
        std::vector<uint16_t> colours;
        size_t byte;
        uint8_t value;
    } cases[] = {
        {"rotation 2 flips to the first byte", 128, 64, 0, 2, {{127, 63}}, {1}, 0, 0x01},
        {"rotation 0 keeps the last byte", 128, 64, 0, 0, {{127, 63}}, {1}, 1023, 0x80},
        {"rotation 1", 128, 64, 0, 1, {{0, 0}}, {1}, 127, 0x01},
        {"rotation 3", 128, 64, 0, 3, {{0, 0}}, {1}, 896, 0x80},
        {"grey odd x is the low nibble", 128, 128, 2, 0, {{1, 0}}, {1}, 0, 0x0F},
        {"grey invert twice restores", 128, 128, 2, 0, {{1, 0}, {1, 0}, {1, 0}}, {1, 2, 2}, 0, 0x0F},
        {"grey even x, second row", 128, 128, 2, 0, {{2, 1}}, {1}, 65, 0xF0},
        {"dark clears", 128, 64, 0, 0, {{0, 0}, {0, 0}}, {1, 0}, 0, 0x00},
        {"colour 3 draws nothing", 128, 64, 0, 0, {{0, 0}}, {3}, 0, 0x00},
        {"right of the area is clipped", 128, 64, 0, 0, {{128, 0}}, {1}, 0, 0x00},
        {"rotated area is 64 wide", 128, 64, 0, 1, {{64, 0}}, {1}, 127, 0x00},
    };
    for (const Case& c : cases) {
        Panel(c.width, c.height, c.set, c.rotation);
        // The order matters: set, invert, invert takes the grey nibble from 0x0F to 0 and back to
        // 0x0F.
        for (size_t i = 0; i < c.points.size(); i++) {
            drawPixel(static_cast<int16_t>(c.points[i].first), static_cast<int16_t>(c.points[i].second), c.colours[i]);
        }
        EXPECT_EQ(frameBuffer()[c.byte], c.value) << c.what;
    }
}

TEST(SSD1306Library, BitmapReadsWholeBytesPerRowAndLeavesClearBitsAlone) {
    Panel(128, 64, 0);
    drawPixel(1, 0, 1);  // under a clear bit: stays lit
    drawPixel(2, 1, 1);
    // 10 wide: two bytes per row; row 0 sets x 0 and x 9, row 1 sets x 8.
    const uint8_t bitmap[] = {0x80, 0x40, 0x00, 0x80};
    // The high bit is the leftmost pixel, so 0x40 in the second byte of row 0 is x 8 + 1 = 9. The
    // last six bits of that byte are padding.
    drawBitmap(0, 0, bitmap, 10, 2, 1);
    EXPECT_EQ(frameBuffer()[0], 0x01);
    EXPECT_EQ(frameBuffer()[1], 0x01);
    // All of this lies in page 0, where the index is x and the bit is the row. 0x02 is the pixel
    // set beforehand at (2, 1), which the bitmap leaves alone.
    EXPECT_EQ(frameBuffer()[2], 0x02);
    EXPECT_EQ(frameBuffer()[8], 0x02);
    EXPECT_EQ(frameBuffer()[9], 0x01);
    // Width 0 must draw nothing. Colour 0 is used because a stray write would clear the lit pixel
    // at (0, 0).
    drawBitmap(0, 0, bitmap, 0, 2, 0);
    EXPECT_EQ(frameBuffer()[0], 0x01);
}

// Codes below 176 show their own glyph and later ones the glyph after it, so 200 shows 201. For
// 255 the index wraps to 0.
TEST(SSD1306Library, CharactersFrom176OnShowTheNextGlyph) {
    struct Case {
        uint8_t code;
        int glyph;
    } cases[] = {{'A', 'A'}, {175, 175}, {176, 177}, {200, 201}, {255, 0}};
    for (const Case& c : cases) {
        Panel(128, 64, 0);
        oled_write(c.code);
        for (int column = 0; column < 5; column++) {
            // With size 1 at the origin the glyph fills page 0, so the frame bytes equal the five
            // column bytes of the font.
            EXPECT_EQ(frameBuffer()[column], ssd1306_font5x7[c.glyph * 5 + column]) << int(c.code);
        }
        // Five glyph columns and one blank one.
        EXPECT_EQ(getCursorX(), 6);
    }
}

TEST(SSD1306Library, WrapMovesTheCharacterThatWouldPassTheEdge) {
    Panel(128, 64, 0);
    for (int i = 0; i < 21; i++) {
        oled_write('A');
    }
    // 21 characters of 6 columns end at 126. The next would need columns 126-131, past the edge at
    // 128, so it moves to x 0 one line of 8 rows down and leaves the cursor at 6.
    EXPECT_EQ(getCursorX(), 126);
    EXPECT_EQ(getCursorY(), 0);
    oled_write('A');
    EXPECT_EQ(getCursorX(), 6);
    EXPECT_EQ(getCursorY(), 8);
    // Byte 128 is column 0 of page 1. Byte 126 must still be empty: the wrap comes before drawing,
    // so no part of the character stays on the old line.
    EXPECT_EQ(frameBuffer()[128], ssd1306_font5x7['A' * 5]);
    EXPECT_EQ(frameBuffer()[126], 0);

    Panel(128, 64, 0);
    setTextWrap(false);
    // The same 22 characters, but without wrapping the cursor stays on the first line.
    for (int i = 0; i < 22; i++) {
        oled_write('A');
    }
    EXPECT_EQ(getCursorY(), 0);
}

// The built-in font counts 5 columns a character, without the blank column that the cursor advance
// adds: "abc" is 15 wide. Line ends add no width.
TEST(SSD1306Library, TextWidthIsTheWidestLine) {
    struct Case {
        const FontRecord* font;
        uint8_t size;
        const char* text;
        int width;
    } cases[] = {
        {nullptr, 1, "", 0},
        {nullptr, 1, "ab\nabc", 15},
        {nullptr, 1, "abcd", 20},
        {nullptr, 1, "ab\r\n", 10},
        {nullptr, 2, "ab", 20},
        {nullptr, 1, "\xB0\xB1x", 10},  // a two-byte character counts once
        {nullptr, 1, "x\xB0", 10},      // ends right after the first byte
        {&Roboto_Medium_14, 1, "  ", 8},
        {&Roboto_Medium_14, 2, "  ", 8},  // not scaled by the size
        {&Roboto_Medium_14, 1, "~", 0},   // declared, but past the table
        {&Roboto_Medium_14, 1, "\x7F", 0},
    };
    for (const Case& c : cases) {
        Panel(128, 64, 0);
        setTextFont(c.font);
        setTextSize(c.size);
        EXPECT_EQ(getTextWidth(c.text), c.width) << c.text;
    }
}

TEST(SSD1306Library, ProportionalFontDrawsFromTheBaseline) {
    Panel(128, 64, 0);
    setTextFont(&Roboto_Medium_14);
    EXPECT_EQ(Roboto_Medium_14.glyphCount, 0x7D - 0x20 + 1);
    EXPECT_EQ(Roboto_Medium_14.yAdvance, 15);
    EXPECT_EQ(Roboto_Medium_14.baseline, 12);
    // 0x7E lies just past the last glyph, 0x7D, so it neither draws nor moves the cursor. The
    // space moves it by 4 but lights nothing.
    oled_write('~');
    EXPECT_EQ(getCursorX(), 0);
    oled_write(' ');
    EXPECT_EQ(getCursorX(), 4);
    EXPECT_EQ(Frame(1024), std::vector<uint8_t>(1024, 0));
    setCursor(0, 0);
    oled_write('_');  // sits on the baseline, row 12
    // The glyph table starts at the space, hence the subtraction of 0x20.
    const GlyphRecord& glyph = Roboto_Medium_14.glyph['_' - 0x20];
    // yOffset counts from the baseline, and the cursor is at y 0, so adding the baseline of 12
    // gives the glyph's top row on the panel.
    int row = 12 + glyph.yOffset;
    EXPECT_NE(frameBuffer()[(row / 8) * 128 + glyph.xOffset] & (1 << row % 8), 0);
    oled_write('\n');
    EXPECT_EQ(getCursorY(), 15);
}

// What a call prints, compared with what print_str draws for `text`.
TEST(SSD1306Library, NumbersPrintTheirDigits) {
    struct Case {
        const char* what;
        // Returns the number of characters printed, line end included: "-42" with CR and LF is 5.
        // The sixteen F digits for -1 assume a 64-bit long.
        std::function<int()> print;
        const char* text;
        int count;
    } cases[] = {
        {"negative decimal", [] { return printNumber_L(-42, 10); }, "-42", 3},
        {"negative hex is unsigned", [] { return printNumber_L(-1, 16); }, "FFFFFFFFFFFFFFFF", 16},
        {"hex digits", [] { return printNumber(255, 16); }, "FF", 2},
        {"base below 2 is decimal", [] { return printNumber(5, 1); }, "5", 1},
        {"unsigned long base 0 is a character", [] { return printNumber_UL(65, 0); }, "A", 1},
        {"unsigned int base 0 is decimal", [] { return printNumber_UI(65, 0); }, "65", 2},
        {"char keeps its low byte", [] { return printNumber_UC(static_cast<unsigned char>(300), 10); }, "44", 2},
        {"two decimals", [] { return printFloat(2, 3.14159); }, "3.14", 4},
        {"no decimals rounds", [] { return printFloat(0, 2.5); }, "3", 1},
        {"negative float", [] { return printFloat(1, -2.5); }, "-2.5", 4},
        {"nan", [] { return printFloat(2, NAN); }, "nan", 3},
        {"infinity", [] { return printFloat(2, INFINITY); }, "inf", 3},
        {"overflow", [] { return printFloat(0, 5e9); }, "ovf", 3},
        {"line end counts", [] { return printNumber_L_ln(-42, 10); }, "-42\r\n", 5},
    };
    for (const Case& c : cases) {
        Panel(128, 64, 0);
        EXPECT_EQ(c.print(), c.count) << c.what;
        // The picture has to be copied before Panel() clears the frame for the reference text.
        // Comparing pixels shows that the right digits were drawn, which the count alone would
        // not.
        std::vector<uint8_t> printed = Frame(1024);
        Panel(128, 64, 0);
        print_str(c.text);
        EXPECT_EQ(printed, Frame(1024)) << c.what;
    }
}

TEST(SSD1306Library, ShapesFollowTheirOutlines) {
    Panel(128, 64, 0);
    fillTriangle(0, 0, 4, 0, 0, 4, 1);  // rows 0-4, each from x 0 to 4 - y
    for (int y = 0; y < 5; y++) {
        for (int x = 0; x < 6; x++) {
            EXPECT_EQ((frameBuffer()[x] >> y) & 1, x <= 4 - y ? 1 : 0) << x << "," << y;
        }
    }
    Panel(128, 64, 0);
    drawRect(0, 0, 3, 3, 1);
    // Column 0 is the left side, rows 0-2, so 0x07. Column 1 has just the top and bottom edges,
    // rows 0 and 2, so 0x05.
    EXPECT_EQ(frameBuffer()[0], 0x07);
    EXPECT_EQ(frameBuffer()[1], 0x05);
    Panel(128, 64, 0);
    // Radius 2 around row 10 covers rows 8-12, all in page 1. There bit 0 is row 8 and bit 2 is
    // the centre row.
    drawCircle(10, 10, 2, 1);
    fillCircle(30, 10, 2, 1);
    EXPECT_EQ((frameBuffer()[10] >> 0) & 0x1F, 0);  // rows 0-4 of column 10 clear above the circle
    EXPECT_NE(frameBuffer()[128 + 10] & (1 << 0), 0);  // (10, 8) on the circle
    EXPECT_EQ(frameBuffer()[128 + 10] & (1 << 2), 0);  // the centre stays clear
    EXPECT_NE(frameBuffer()[128 + 30] & (1 << 2), 0);  // the filled centre
}

// Set 0 at 128x64 is 14 transfers: 6 address commands and 8 of 129 bytes.
TEST(SSD1306Library, FullRedrawTransfersPerCommandSet) {
    struct Case {
        int displayType;
        int transfers;
        // Control bytes are included. Set 0 at 128x64 sends 6 * 2 + 8 * 129 = 1044 bytes; type 9
        // sends 6 * 2 + 64 * 129 = 8268.
        size_t bytes;
    } cases[] = {{1, 14, 1044}, {3, 10, 528}, {5, 97, 1154}, {9, 70, 8268}};
    for (const Case& c : cases) {
        DisplayRig rig(c.displayType);
        ASSERT_TRUE(rig.initialized);
        // Initialising the display sends transfers as well, so the counts are differences.
        // inspect() first waits until the reader thread has handed over what was sent; reading the
        // counters directly could miss messages still on their way.
        int before = rig.device.inspect([&] { return rig.panel.transfers; });
        size_t bytesBefore = rig.device.inspect([&] { return rig.panel.bytes; });
        EXPECT_EQ(Display(), 0);
        EXPECT_EQ(rig.device.inspect([&] { return rig.panel.transfers; }) - before, c.transfers) << c.displayType;
        EXPECT_EQ(rig.device.inspect([&] { return rig.panel.bytes; }) - bytesBefore, c.bytes) << c.displayType;
        EXPECT_TRUE(rig.device.inspect([&] { return rig.panel.displayOn; }));
    }
}

TEST(SSD1306Library, FailedWritesStopWithStatusOne) {
    DisplayRig rig(9);
    ASSERT_TRUE(rig.initialized);
    // failWrite is an absolute, 1-based write number, so this picks the fourth write of the coming
    // Display(). Failed writes count too, and once the number is passed later writes work again
    // without a reset.
    rig.device.failWrite = rig.device.writes + 4;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Display(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "4\n");

    // Six address commands come first, so the seventh write is the first with pixel data.
    rig.device.failWrite = rig.device.writes + 7;  // the first chunk
    testing::internal::CaptureStdout();
    EXPECT_EQ(Display(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Chunk written to RAM - Failed\r");

    rig.device.failWrite = rig.device.writes + 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(invertDisplay(true), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Display Inverted - Failed\r");
    // Remembered because the call itself moves the write counter; the check below needs the value
    // from before it.
    int sent = rig.device.writes;
    rig.device.failWrite = sent + 2;
    EXPECT_EQ(startscrollright(0, 7), 1);
    EXPECT_EQ(rig.device.writes, sent + 2);  // stopped at the failed write
}

} // namespace
