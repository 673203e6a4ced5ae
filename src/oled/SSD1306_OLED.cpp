/*
 * Keeps one frame in memory, draws shapes and text into it, and sends it over I2C to one of three
 * kinds of panel. Shapes and text end in drawPixel, which clips, applies the rotation and sets the
 * bits in the layout the panel type needs; nothing shows until Display sends the frame. The
 * LED_DISPLAY globals must be set and the bus opened before display_Init_seq, and setRotation must
 * follow any change of geometry. Cursor, font, colour and rotation are shared by the whole
 * process. Functions that talk to the panel return 0 on success and 1 on failure, while the print
 * functions return a count of characters.
 */
#include "oled/SSD1306_OLED.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "oled/I2CRoutines.h"

// Selects the start-up commands, the transfer method and the pixel layout: 2 packs two pixels per
// byte, other values pack eight.
int LED_DISPLAY_TYPE = 0;
int LED_DISPLAY_WIDTH = 128;
int LED_DISPLAY_HEIGHT = 64;

namespace {

constexpr uint8_t COMMAND = 0x00;
constexpr uint8_t DATA = 0x40;
constexpr int CHUNK_DATA = 128;

// Sized for the largest panel: 128 x 128 grey pixels at two per byte.
uint8_t screen[128 * 128 / 2 + 129];
// One byte longer than the data, because every transfer starts with the DATA control byte.
uint8_t chunk[CHUNK_DATA + 1];

// Drawing size as seen after rotation, cached by setRotation; clipping and text wrapping use it
// rather than the panel globals.
int16_t _width = 128;
int16_t _height = 64;
uint8_t _rotation = 0;
int16_t cursor_x = 0;
int16_t cursor_y = 0;
// Must be set through setTextSize before text is printed, since the cursor advance is multiplied
// by it.
uint8_t textsize = 0;
uint16_t textcolor = 0;
uint16_t textbgcolor = 0;
bool wrap = true;
// Null selects the built-in font with five columns per character.
const FontRecord* gfxFont = nullptr;

// The write reports 2 when it succeeds; this turns the result into the 0 or 1 used by the callers.
int sendCommand(uint8_t command) { return i2c_write_register(I2C_DEV_2.fd, COMMAND, command) == 2 ? 0 : 1; }

int sendCommands(std::initializer_list<uint8_t> commands) {
    for (uint8_t command : commands) {
        if (sendCommand(command) != 0) {
            return 1;
        }
    }
    return 0;
}

// One data transfer of `count` bytes of `from`; `chunk` is zeroed after it.
int sendData(const uint8_t* from, int count) {
    // The count must not exceed CHUNK_DATA, or the copy would run past the buffer.
    chunk[0] = DATA;
    memcpy(chunk + 1, from, count);
    int written = i2c_multiple_writes(I2C_DEV_2.fd, count + 1, chunk);
    memset(chunk, 0, sizeof(chunk));
    return written == count + 1 ? 0 : 1;
}

int flushHorizontal() {
    // Eight pixels share a byte, so 128 x 64 takes 1024 bytes in eight transfers. Rotation may
    // swap width and height, but their product stays the same.
    int bytes = _width * _height / 8;
    for (int offset = 0; offset < bytes; offset += CHUNK_DATA) {
        if (sendData(screen + offset, std::min(CHUNK_DATA, bytes - offset)) != 0) {
            return 1;
        }
    }
    return 0;
}

int flushPaged() {
    constexpr int PAGE_CHUNK = 16;
    if (sendCommands({0x00, 0x10, 0x40}) != 0) {
        return 1;
    }
    for (int page = 0; page < 8; page++) {
        // The page is selected again before its data: page 3 sends 0xB3. Eight parts of 16 bytes
        // then fill its 128 columns.
        if (sendCommands({static_cast<uint8_t>(0xB0 + page), 0x02, 0x10}) != 0) {
            return 1;
        }
        for (int part = 0; part < 8; part++) {
            if (sendData(screen + page * 128 + part * PAGE_CHUNK, PAGE_CHUNK) != 0) {
                return 1;
            }
        }
    }
    return 0;
}

int flushGrey() {
    const uint8_t window[] = {0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F};
    for (size_t i = 0; i < sizeof(window); i++) {
        if (sendCommand(window[i]) != 0) {
            // Prints the position, counted from 1, of the command that failed.
            printf("%zu\n", i + 1);
            return 1;
        }
    }
    // Two pixels share a byte, so 128 x 128 takes 8192 bytes in 64 transfers.
    int bytes = _width * _height / 2;
    for (int offset = 0; offset < bytes; offset += CHUNK_DATA) {
        if (sendData(screen + offset, std::min(CHUNK_DATA, bytes - offset)) != 0) {
            printf("Chunk written to RAM - Failed\r");
            return 1;
        }
    }
    return 0;
}

// A lit, dark or inverted bit or nibble at panel position (x, y).
void setPanelPixel(int x, int y, uint16_t colour) {
    if (LED_DISPLAY_TYPE == 2) {
        // An even x uses the high nibble and an odd x the low one. With a width of 128, pixel (5,
        // 2) is the low nibble of byte 130. There is no range check here; drawPixel has already
        // clipped.
        uint8_t& byte = screen[y * LED_DISPLAY_WIDTH / 2 + x / 2];
        uint8_t mask = x % 2 == 0 ? 0xF0 : 0x0F;
        switch (colour) {
            case 0: byte &= ~mask; break;
            case 1: byte |= mask; break;
            case 2: byte ^= mask; break;
        }
        return;
    }
    // Each byte holds eight rows of one column, with the top row in bit 0. With a width of 128,
    // pixel (10, 20) is bit 4 of byte 266.
    uint8_t& byte = screen[x + (y / 8) * LED_DISPLAY_WIDTH];
    uint8_t bit = 1 << (y % 8);
    switch (colour) {
        case 0: byte &= ~bit; break;
        case 1: byte |= bit; break;
        case 2: byte ^= bit; break;
    }
}

// Returns null for a character the font does not cover; callers then draw nothing. The glyphCount
// test also protects against a range that is wider than the table.
const GlyphRecord* glyphOf(const FontRecord& font, uint8_t c) {
    if (c < font.first || c > font.last || c - font.first >= font.glyphCount) {
        return nullptr;
    }
    return &font.glyph[c - font.first];
}

void newLine() {
    cursor_x = 0;
    // A proportional font brings its own line height, the built-in one uses 8 rows; both grow with
    // the text size.
    cursor_y += gfxFont ? textsize * gfxFont->yAdvance : 8 * textsize;
}

// The argument is printed before this is entered, so the line break comes after it. The break
// itself counts as 2.
int printLine(int count) { return count + println(); }

} // namespace

// Gives the live frame, not a copy; its byte layout depends on LED_DISPLAY_TYPE.
const uint8_t* frameBuffer() { return screen; }

// Sends the command set for LED_DISPLAY_TYPE, beginning with display off (0xAE) and ending with
// display on (0xAF), so the panel is dark while it is being configured. The first failed command
// ends the sequence with 1.
int display_Init_seq() {
    const uint8_t h = static_cast<uint8_t>(LED_DISPLAY_HEIGHT);
    int status;
    switch (LED_DISPLAY_TYPE) {
        case 1:
            status = sendCommands({0xAE, 0xA8, static_cast<uint8_t>(h - 1), 0x02, 0x10, 0xD3, 0x00, 0x40, 0xB0, 0xA1,
                                   0xA6, 0xAD, 0x8B, 0x30, 0xC8, 0xD5, 0x80, 0xD9, 0x1F, 0xDA, 0x12, 0xDB, 0x40});
            break;
        case 2:
            status = sendCommands({0xAE, 0x15, 0x00, 0x7F, 0x75, 0x00, 0x7F, 0x81, 0x80, 0xA0, 0x51, 0xA1,
                                   0x00, 0xA2, 0x00, 0xA4, 0xA8, 0x7F, 0xB1, 0xF1, 0xB3, 0x00, 0xAB, 0x01,
                                   0xB6, 0x0F, 0xBE, 0x0F, 0xBC, 0x08, 0xD5, 0x62, 0xFD, 0x12, 0xB9});
            break;
        default:
            status = sendCommands({0xAE, 0xA8, static_cast<uint8_t>(h - 1), 0xD5, 0x80, 0xD3, 0x00, 0x40, 0x8D, 0x14,
                                   0x20, 0x00, 0xA1, 0xC8, 0xDA, static_cast<uint8_t>(h == 32 ? 0x02 : 0x12), 0xD9,
                                   0xF1, 0xDB, 0x40, 0xA4, 0xA6});
            break;
    }
    if (status != 0) {
        return 1;
    }
    // Height is tested first: 32 rows give 0x8F, otherwise type 0 gives 0xCF and the other types
    // 0x80.
    uint8_t contrast = h == 32 ? 0x8F : LED_DISPLAY_TYPE == 0 ? 0xCF : 0x80;
    return sendCommands({0x81, contrast, 0x2E, 0xAF});
}

int Init_Col_PG_addrs(uint8_t colStart, uint8_t colEnd, uint8_t pageStart, uint8_t pageEnd) {
    return sendCommands({0x21, colStart, colEnd, 0x22, pageStart, pageEnd});
}

// Sends the whole frame, whatever was changed. The type 2 panel sets its own address window in
// flushGrey, so it must branch off before the column and page commands.
int Display() {
    if (LED_DISPLAY_TYPE == 2) {
        return flushGrey();
    }
    if (Init_Col_PG_addrs(0, static_cast<uint8_t>(LED_DISPLAY_WIDTH - 1), 0, 7) != 0) {
        return 1;
    }
    return LED_DISPLAY_TYPE == 1 ? flushPaged() : flushHorizontal();
}

// Clears only the memory; the panel keeps its picture until the next Display.
void clearDisplay() { memset(screen, 0, sizeof(screen)); }

void setRotation(uint8_t rotation) {
    // Values beyond 3 wrap, so 5 acts as 1. Odd rotations swap the sides: a 128 x 32 panel is then
    // drawn on as 32 x 128.
    _rotation = rotation % 4;
    bool odd = _rotation % 2 == 1;
    _width = static_cast<int16_t>(odd ? LED_DISPLAY_HEIGHT : LED_DISPLAY_WIDTH);
    _height = static_cast<int16_t>(odd ? LED_DISPLAY_WIDTH : LED_DISPLAY_HEIGHT);
}

uint8_t getRotation() { return _rotation; }

int startscrollright(uint8_t start, uint8_t stop) {
    // The last command, 0x2F, starts the scroll that the ones before it describe; stopscroll ends
    // it.
    return sendCommands({0x26, 0x00, start, 0x00, stop, 0x00, 0xFF, 0x2F});
}

int startscrollleft(uint8_t start, uint8_t stop) {
    return sendCommands({0x27, 0x00, start, 0x00, stop, 0x00, 0xFF, 0x2F});
}

int startscrolldiagright(uint8_t start, uint8_t stop) {
    return sendCommands({0xA3, 0x00, static_cast<uint8_t>(LED_DISPLAY_HEIGHT), 0x29, 0x00, start, 0x00, stop, 0x01, 0x2F});
}

int startscrolldiagleft(uint8_t start, uint8_t stop) {
    return sendCommands({0xA3, 0x00, static_cast<uint8_t>(LED_DISPLAY_HEIGHT), 0x2A, 0x00, start, 0x00, stop, 0x01, 0x2F});
}

int stopscroll() { return sendCommand(0x2E); }

// The panel does the inverting, so the frame in memory is unchanged and later drawing uses the
// same colours.
int invertDisplay(bool invert) {
    int status = sendCommand(invert ? 0xA7 : 0xA6);
    printf("%s - %s\r", invert ? "Display Inverted" : "Display Normal", status == 0 ? "Passed" : "Failed");
    return status;
}

void drawPixel(int16_t x, int16_t y, uint16_t colour) {
    // Clipping here lets the other drawing functions pass coordinates outside the frame. It must
    // come before the mapping, as setPanelPixel writes without a check.
    if (x < 0 || y < 0 || x >= _width || y >= _height) {
        return;
    }
    const int w = LED_DISPLAY_WIDTH, h = LED_DISPLAY_HEIGHT;
    switch (_rotation) {
        case 1: setPanelPixel(w - 1 - y, x, colour); break;
        // On a 128 x 64 panel, rotation 2 maps (0, 0) to (127, 63).
        case 2: setPanelPixel(w - 1 - x, h - 1 - y, colour); break;
        case 3: setPanelPixel(y, h - 1 - x, colour); break;
        default: setPanelPixel(x, y, colour); break;
    }
}

// Integer line drawing that steps along the longer axis and moves the other one when the error
// falls below zero. From (0, 0) to (4, 2) the error starts at 2 and the pixels are (0,0), (1,0),
// (2,1), (3,1) and (4,2).
void writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour) {
    bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    // Steep lines have x and y exchanged so that the loop steps along the longer axis and leaves
    // no gaps; drawPixel below gets them exchanged back.
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    int16_t dx = x1 - x0;
    int16_t dy = static_cast<int16_t>(std::abs(y1 - y0));
    int16_t err = dx / 2;
    int16_t ystep = y0 < y1 ? 1 : -1;
    for (; x0 <= x1; x0++) {
        if (steep) {
            drawPixel(y0, x0, colour);
        } else {
            drawPixel(x0, y0, colour);
        }
        err -= dy;
        if (err < 0) {
            y0 += ystep;
            err += dx;
        }
    }
}

void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour) {
    if ((x0 == x1 && y0 > y1) || (y0 == y1 && x0 > x1)) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    writeLine(x0, y0, x1, y1, colour);
}

// Lines include both ends, hence the -1: x 10 with width 5 covers columns 10 to 14.
void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour) {
    drawLine(x, y, x + w - 1, y, colour);
    drawLine(x, y + h - 1, x + w - 1, y + h - 1, colour);
    drawLine(x, y, x, y + h - 1, colour);
    drawLine(x + w - 1, y, x + w - 1, y + h - 1, colour);
}

void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour) {
    // Draws one vertical line per column; a width of zero or less draws nothing.
    for (int16_t i = x; i < x + w; i++) {
        drawLine(i, y, i, y + h - 1, colour);
    }
}

namespace {

// Walks the midpoint circle of radius r, calling step(x, y) after each move.
template <class Step>
void walkCircle(int16_t r, Step step) {
    // f tells whether the next point would lie outside the circle, and is updated by additions
    // alone. Only one eighth of the circle is walked, and the start (0, r) is not reported: radius
    // 3 gives (1, 3) and (2, 2), radius 0 gives nothing.
    int16_t f = 1 - r, ddF_x = 1, ddF_y = -2 * r, x = 0, y = r;
    while (x < y) {
        if (f >= 0) {
            y--;
            ddF_y += 2;
            f += ddF_y;
        }
        x++;
        ddF_x += 2;
        f += ddF_x;
        step(x, y);
    }
}

} // namespace

void drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour) {
    // The four points on the axes are drawn here because walkCircle skips its starting point; each
    // step is then mirrored into eight places.
    drawPixel(x0, y0 + r, colour);
    drawPixel(x0, y0 - r, colour);
    drawPixel(x0 + r, y0, colour);
    drawPixel(x0 - r, y0, colour);
    walkCircle(r, [&](int16_t x, int16_t y) {
        drawPixel(x0 + x, y0 + y, colour);
        drawPixel(x0 - x, y0 + y, colour);
        drawPixel(x0 + x, y0 - y, colour);
        drawPixel(x0 - x, y0 - y, colour);
        drawPixel(x0 + y, y0 + x, colour);
        drawPixel(x0 - y, y0 + x, colour);
        drawPixel(x0 + y, y0 - x, colour);
        drawPixel(x0 - y, y0 - x, colour);
    });
}

// Draws quarter arcs chosen by bits: 1 top left, 2 top right, 4 bottom right, 8 bottom left. The
// points on the axes are left to the caller; in drawRoundRect the straight sides cover them.
void drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t colour) {
    walkCircle(r, [&](int16_t x, int16_t y) {
        if (corners & 0x4) {
            drawPixel(x0 + x, y0 + y, colour);
            drawPixel(x0 + y, y0 + x, colour);
        }
        if (corners & 0x2) {
            drawPixel(x0 + x, y0 - y, colour);
            drawPixel(x0 + y, y0 - x, colour);
        }
        if (corners & 0x8) {
            drawPixel(x0 - y, y0 + x, colour);
            drawPixel(x0 - x, y0 + y, colour);
        }
        if (corners & 0x1) {
            drawPixel(x0 - y, y0 - x, colour);
            drawPixel(x0 - x, y0 - y, colour);
        }
    });
}

// Fills half circles with vertical lines: bit 1 is the right half and bit 2 the left, unlike the
// bits of drawCircleHelper. The centre column is left to the caller, and delta lengthens each line
// downwards.
void fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, int16_t delta, uint16_t colour) {
    walkCircle(r, [&](int16_t x, int16_t y) {
        if (corners & 0x1) {
            drawLine(x0 + x, y0 - y, x0 + x, y0 + y + delta, colour);
            drawLine(x0 + y, y0 - x, x0 + y, y0 + x + delta, colour);
        }
        if (corners & 0x2) {
            drawLine(x0 - x, y0 - y, x0 - x, y0 + y + delta, colour);
            drawLine(x0 - y, y0 - x, x0 - y, y0 + x + delta, colour);
        }
    });
}

void fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour) {
    drawLine(x0, y0 - r, x0, y0 + r, colour);
    fillCircleHelper(x0, y0, r, 3, 0, colour);
}

void drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour) {
    drawLine(x0, y0, x1, y1, colour);
    drawLine(x1, y1, x2, y2, colour);
    drawLine(x2, y2, x0, y0, colour);
}

namespace {

void horizontalLine(int a, int b, int y, uint16_t colour) {
    if (a > b) {
        std::swap(a, b);
    }
    drawLine(static_cast<int16_t>(a), static_cast<int16_t>(y), static_cast<int16_t>(b), static_cast<int16_t>(y), colour);
}

} // namespace

void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour) {
    // These three exchanges sort the corners by y, which the two loops below depend on.
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    if (y1 > y2) {
        std::swap(y2, y1);
        std::swap(x2, x1);
    }
    if (y0 > y1) {
        std::swap(y0, y1);
        std::swap(x0, x1);
    }
    // With all corners on one row, dy02 is zero and could not be used as a divisor below.
    if (y0 == y2) {
        horizontalLine(std::min({x0, x1, x2}), std::max({x0, x1, x2}), y0, colour);
        return;
    }
    int dx01 = x1 - x0, dy01 = y1 - y0, dx02 = x2 - x0, dy02 = y2 - y0, dx12 = x2 - x1, dy12 = y2 - y1;
    // Each sum holds an edge's x offset multiplied by its height, so dividing per row avoids
    // building up rounding errors. For (0,0), (8,4), (0,8), row 2 has sa 16 and sb 0, which draws
    // x 0 to 4.
    int sa = 0, sb = 0;
    // The middle row belongs to the first loop only if the bottom is flat. The second loop then
    // does not run, so dy12 of zero is never divided by; with a flat top the first loop is skipped
    // and dy01 is not used.
    int last = y1 == y2 ? y1 : y1 - 1;
    int y = y0;
    for (; y <= last; y++) {
        horizontalLine(x0 + sa / dy01, x0 + sb / dy02, y, colour);
        sa += dx01;
        sb += dx02;
    }
    sa = dx12 * (y - y1);
    sb = dx02 * (y - y0);
    for (; y <= y2; y++) {
        horizontalLine(x1 + sa / dy12, x0 + sb / dy02, y, colour);
        sa += dx12;
        sb += dx02;
    }
}

void drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour) {
    // The sides stop r short of the corners, where the arcs take over: width 20 and r 4 give x + 4
    // to x + 15.
    drawLine(x + r, y, x + w - r - 1, y, colour);
    drawLine(x + r, y + h - 1, x + w - r - 1, y + h - 1, colour);
    drawLine(x, y + r, x, y + h - r - 1, colour);
    drawLine(x + w - 1, y + r, x + w - 1, y + h - r - 1, colour);
    drawCircleHelper(x + r, y + r, r, 1, colour);
    drawCircleHelper(x + w - r - 1, y + r, r, 2, colour);
    drawCircleHelper(x + w - r - 1, y + h - r - 1, r, 4, colour);
    drawCircleHelper(x + r, y + h - r - 1, r, 8, colour);
}

void fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour) {
    fillRect(x + r, y, w - 2 * r, h, colour);
    // The delta makes the outermost lines span the full height: with h 20 and r 4 it is 11, and a
    // line reaching 4 up and 4 + 11 down covers 20 rows.
    fillCircleHelper(x + w - r - 1, y + r, r, 1, h - 2 * r - 1, colour);
    fillCircleHelper(x + r, y + r, r, 2, h - 2 * r - 1, colour);
}

void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, uint16_t colour) {
    if (w <= 0 || h <= 0) {
        return;
    }
    // Each row starts on a new byte: width 10 takes 2 bytes per row, and its pixel 9 is mask 0x40
    // of the second. Zero bits leave the frame as it was.
    int rowBytes = (w + 7) / 8;
    for (int j = 0; j < h; j++) {
        for (int i = 0; i < w; i++) {
            if (bitmap[j * rowBytes + i / 8] & (0x80 >> (i % 8))) {
                drawPixel(static_cast<int16_t>(x + i), static_cast<int16_t>(y + j), colour);
            }
        }
    }
}

void setCursor(int16_t x, int16_t y) {
    cursor_x = x;
    cursor_y = y;
}

int16_t getCursorX() { return cursor_x; }
int16_t getCursorY() { return cursor_y; }
void setTextSize(uint8_t size) { textsize = size > 0 ? size : 1; }

// Equal text and background colours make drawChar skip the unset pixels, so text goes over what is
// already drawn.
void setTextColor(uint16_t colour) { textcolor = textbgcolor = colour; }

void setTextWrap(bool on) { wrap = on; }
void setTextFont(const FontRecord* font) { gfxFont = font; }

// Returns the width of the widest line: a line feed starts again from zero, a carriage return adds
// nothing.
int getTextWidth(const char* text) {
    int widest = 0, line = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; c++) {
        if (*c == '\n') {
            line = 0;
            continue;
        }
        if (*c == '\r') {
            continue;
        }
        if (gfxFont) {
            const GlyphRecord* glyph = glyphOf(*gfxFont, *c);
            line += glyph ? glyph->xAdvance : 0;
        } else {
            line += 5 * textsize;
            // A two-byte sequence is one character.
            if (*c >= 176 && c[1]) {
                c++;
            }
        }
        widest = std::max(widest, line);
    }
    return widest;
}

// Draws one character with its cell's top at y, without moving the cursor. A proportional font
// draws only its set pixels and ignores bg; the built-in font can also paint the background.
void drawChar(int16_t x, int16_t y, unsigned char c, uint16_t colour, uint16_t bg, uint8_t size) {
    if (gfxFont) {
        const GlyphRecord* glyph = glyphOf(*gfxFont, c);
        if (!glyph) {
            return;
        }
        const uint8_t* bits = gfxFont->bitmap + glyph->bitmapOffset;
        // Glyph offsets are relative to the baseline, so it is added to the top position the
        // caller gives.
        int baseY = y + gfxFont->baseline;
        int bit = 0;
        for (int r = 0; r < glyph->height; r++) {
            for (int k = 0; k < glyph->width; k++, bit++) {
                // Glyph bits run on from row to row without padding. At width 10 the second row
                // starts at bit 10, mask 0x20 of the second byte.
                if (!(bits[bit / 8] & (0x80 >> (bit % 8)))) {
                    continue;
                }
                if (size == 1) {
                    drawPixel(static_cast<int16_t>(x + glyph->xOffset + k),
                              static_cast<int16_t>(baseY + glyph->yOffset + r), colour);
                } else {
                    fillRect(static_cast<int16_t>(x + (glyph->xOffset + k) * size),
                             static_cast<int16_t>(baseY + (glyph->yOffset + r) * size), size, size, colour);
                }
            }
        }
        return;
    }
    // Skips a character whose 6 x 8 cell, scaled by size, lies wholly outside the frame.
    if (x >= _width || y >= _height || x + 6 * size <= 0 || y + 8 * size <= 0) {
        return;
    }
    // From 176 on, the table entry is one higher than the character code: 176 reads entry 177, and
    // 255 wraps to entry 0.
    int glyph = c < 176 ? c : (c + 1) % 256;
    for (int i = 0; i < 5; i++) {
        // Each table byte is one column, with its top row in bit 0.
        uint8_t column = ssd1306_font5x7[glyph * 5 + i];
        for (int j = 0; j < 8; j++) {
            bool set = column & (1 << j);
            if (!set && bg == colour) {
                continue;
            }
            uint16_t drawn = set ? colour : bg;
            if (size == 1) {
                drawPixel(static_cast<int16_t>(x + i), static_cast<int16_t>(y + j), drawn);
            } else {
                fillRect(static_cast<int16_t>(x + i * size), static_cast<int16_t>(y + j * size), size, size, drawn);
            }
        }
    }
    // The table has five columns; the sixth, the gap between characters, is painted only when
    // there is a background colour.
    if (bg != colour) {
        if (size == 1) {
            drawLine(x + 5, y, x + 5, y + 7, bg);
        } else {
            fillRect(static_cast<int16_t>(x + 5 * size), y, size, static_cast<int16_t>(8 * size), bg);
        }
    }
}

// Handles one byte at the cursor and moves it on. The result is 1 even when nothing is drawn, so
// the totals of print_str count bytes, not visible characters.
int oled_write(uint8_t c) {
    if (c == '\n') {
        newLine();
        return 1;
    }
    if (c == '\r') {
        return 1;
    }
    if (!gfxFont) {
        // At size 1 on a 128 wide frame, 21 characters fit; the next would need 126 + 6 columns
        // and goes to a new line.
        if (wrap && cursor_x + 6 * textsize > _width) {
            newLine();
        }
        drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize);
        cursor_x += 6 * textsize;
        return 1;
    }
    const GlyphRecord* glyph = glyphOf(*gfxFont, c);
    if (!glyph) {
        return 1;
    }
    // A glyph without pixels neither wraps nor draws, but still moves the cursor by its advance.
    if (glyph->width > 0 && glyph->height > 0) {
        if (wrap && cursor_x + textsize * (glyph->xOffset + glyph->width) > _width) {
            newLine();
        }
        drawChar(cursor_x, cursor_y, c, textcolor, textbgcolor, textsize);
    }
    cursor_x += glyph->xAdvance * textsize;
    return 1;
}

int print_str(const char* text) {
    int count = 0;
    for (const char* c = text; *c; c++) {
        count += oled_write(static_cast<uint8_t>(*c));
    }
    return count;
}

int println() { return print_str("\r\n"); }

int print_strln(const char* text) { return printLine(print_str(text)); }

// Builds the digits backwards from the end of the buffer, which has room for 64 binary digits and
// the terminator. The loop runs at least once, so 0 prints as "0"; 255 in base 16 prints as "FF".
int printNumber(uint64_t n, uint8_t base) {
    if (base < 2) {
        base = 10;
    }
    char digits[65];
    char* end = digits + sizeof(digits) - 1;
    char* start = end;
    *end = '\0';
    do {
        int digit = static_cast<int>(n % base);
        n /= base;
        *--start = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    } while (n);
    return print_str(start);
}

int printNumber_UL(unsigned long n, int base) {
    // Base 0 writes n as a single character code instead of a number: 65 comes out as character
    // 65.
    return base == 0 ? oled_write(static_cast<uint8_t>(n)) : printNumber(n, static_cast<uint8_t>(base));
}

// Base 0 is not special here; printNumber turns it into 10, so 65 prints as "65".
int printNumber_UI(unsigned int n, int base) { return printNumber(n, static_cast<uint8_t>(base)); }

int printNumber_UC(unsigned char n, int base) { return printNumber(n, static_cast<uint8_t>(base)); }

int printNumber_L(long n, int base) {
    if (base == 0) {
        return oled_write(static_cast<uint8_t>(n));
    }
    if (base == 10 && n < 0) {
        int count = print_str("-");
        // Converting to unsigned before negating keeps the most negative long well defined.
        return count + printNumber(-static_cast<uint64_t>(n), 10);
    }
    // In bases other than 10 a negative value prints as its 64-bit pattern without a sign: -1 in
    // base 16 gives sixteen F digits.
    return printNumber(static_cast<uint64_t>(n), static_cast<uint8_t>(base));
}

int printNumber_I(int n, int base) { return printNumber_L(n, base); }

int printFloat(uint8_t digits, double x) {
    if (std::isnan(x)) {
        return print_str("nan");
    }
    // Both infinities print as "inf", without a sign.
    if (std::isinf(x)) {
        return print_str("inf");
    }
    if (x > 4294967040.0 || x < -4294967040.0) {
        return print_str("ovf");
    }
    int count = 0;
    if (x < 0.0) {
        count += print_str("-");
        x = -x;
    }
    if (digits == 0) {
        // Rounds to the nearest whole number and prints no point: 2.5 gives "3".
        return count + printNumber(static_cast<uint64_t>(x + 0.5), 10);
    }
    // Half a unit of the last printed place is added before the digits are cut off, so a carry can
    // reach the whole part: 1.996 with 2 digits becomes 2.001 and prints "2.00".
    double rounding = 0.5;
    for (int i = 0; i < digits; i++) {
        rounding /= 10.0;
    }
    x += rounding;
    uint64_t whole = static_cast<uint64_t>(x);
    double remainder = x - static_cast<double>(whole);
    count += printNumber(whole, 10);
    count += print_str(".");
    for (int i = 0; i < digits; i++) {
        remainder *= 10.0;
        unsigned digit = static_cast<unsigned>(remainder);
        count += printNumber(digit, 10);
        remainder -= digit;
    }
    return count;
}

// The _ln forms end the line after the value, and their result includes the 2 characters of the
// line break.
int printNumber_UL_ln(unsigned long n, int base) { return printLine(printNumber_UL(n, base)); }
int printNumber_UI_ln(unsigned int n, int base) { return printLine(printNumber_UI(n, base)); }
int printNumber_UC_ln(unsigned char n, int base) { return printLine(printNumber_UC(n, base)); }
int printNumber_L_ln(long n, int base) { return printLine(printNumber_L(n, base)); }
int printNumber_I_ln(int n, int base) { return printLine(printNumber_I(n, base)); }
int printFloat_ln(uint8_t digits, double x) { return printLine(printFloat(digits, x)); }
