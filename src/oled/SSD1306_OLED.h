#pragma once

#include <cstdint>

// A small graphics library for I2C OLED controllers of three command sets:
// 0 (128x64 or 128x32 monochrome, horizontal addressing), 1 (128x64
// monochrome, page addressing, columns offset by 2) and 2 (128x128, four
// grey bits per pixel). It keeps one frame buffer for the process, draws into
// it with a rotation, and sends it whole to the panel written through
// I2C_DEV_2 (oled/I2CRoutines.h). One thread uses it.
//
// Colours: 0 dark, 1 lit, 2 invert; any other value draws nothing.
// Functions with a status return 0 on success and 1 when a write failed.

// A glyph of a proportional font: its bits start at `bitmapOffset` in the
// font's bitmap, packed MSB-first row after row without padding.
struct GlyphRecord {
    uint16_t bitmapOffset;
    uint8_t width;
    uint8_t height;
    uint8_t xAdvance;
    int8_t xOffset;
    int8_t yOffset;  // from the baseline to the glyph's top row
};

// A proportional font. `first`..`last` is the declared range; only the first
// `glyphCount` characters of it have a glyph record.
struct FontRecord {
    const uint8_t* bitmap;
    const GlyphRecord* glyph;
    uint8_t first;
    uint8_t last;
    uint8_t yAdvance;  // line height
    uint8_t baseline;  // from the cursor's y to the baseline
    uint16_t glyphCount;
};

extern const uint8_t ssd1306_font5x7[1280];
extern const FontRecord Roboto_Medium_14;

// The panel, set by the display driver before display_Init_seq.
extern int LED_DISPLAY_TYPE;
extern int LED_DISPLAY_WIDTH;
extern int LED_DISPLAY_HEIGHT;

int display_Init_seq();
int Init_Col_PG_addrs(uint8_t colStart, uint8_t colEnd, uint8_t pageStart, uint8_t pageEnd);
int Display();
void clearDisplay();

void setRotation(uint8_t rotation);
uint8_t getRotation();

int startscrollright(uint8_t start, uint8_t stop);
int startscrollleft(uint8_t start, uint8_t stop);
int startscrolldiagright(uint8_t start, uint8_t stop);
int startscrolldiagleft(uint8_t start, uint8_t stop);
int stopscroll();
int invertDisplay(bool invert);

void drawPixel(int16_t x, int16_t y, uint16_t colour);
void writeLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour);
void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t colour);
void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour);
void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, uint16_t colour);
void drawCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour);
void fillCircle(int16_t x0, int16_t y0, int16_t r, uint16_t colour);
void drawCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, uint16_t colour);
void fillCircleHelper(int16_t x0, int16_t y0, int16_t r, uint8_t corners, int16_t delta, uint16_t colour);
void drawTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour);
void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint16_t colour);
void drawRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour);
void fillRoundRect(int16_t x, int16_t y, int16_t w, int16_t h, int16_t r, uint16_t colour);
// Bit 7 - (i mod 8) of byte j * ((w + 7) / 8) + i / 8 is pixel (i, j).
void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, uint16_t colour);

void setCursor(int16_t x, int16_t y);
int16_t getCursorX();
int16_t getCursorY();
void setTextSize(uint8_t size);
// Text is drawn in `colour` without a background.
void setTextColor(uint16_t colour);
void setTextWrap(bool wrap);
// Null selects the built-in 5x7 font.
void setTextFont(const FontRecord* font);
// The widest line of `text` in pixels.
int getTextWidth(const char* text);

void drawChar(int16_t x, int16_t y, unsigned char c, uint16_t colour, uint16_t bg, uint8_t size);
int oled_write(uint8_t c);
int print_str(const char* text);
int println();
int print_strln(const char* text);

int printNumber(uint64_t n, uint8_t base);
int printNumber_UL(unsigned long n, int base);
int printNumber_UI(unsigned int n, int base);
int printNumber_UC(unsigned char n, int base);
int printNumber_L(long n, int base);
int printNumber_I(int n, int base);
int printFloat(uint8_t digits, double x);
int printNumber_UL_ln(unsigned long n, int base);
int printNumber_UI_ln(unsigned int n, int base);
int printNumber_UC_ln(unsigned char n, int base);
int printNumber_L_ln(long n, int base);
int printNumber_I_ln(int n, int base);
int printFloat_ln(uint8_t digits, double x);

// The frame buffer, for tests and measurements: monochrome pixel (x, y) is
// bit y % 8 of byte x + y / 8 * width; grey pixel (x, y) is a nibble of byte
// y * width / 2 + x / 2 (high nibble for even x).
const uint8_t* frameBuffer();
