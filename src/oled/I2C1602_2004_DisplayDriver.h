#pragma once

#include <string>
#include <vector>

#include "oled/DisplayDriver.h"

// Character LCDs (an HD44780 controller behind a PCF8574 I2C port
// expander, display types 11-20) on /dev/i2c-2. The pages lay text out in
// pixels: a character cell counts as 6 x 8 pixels. Only text is shown; shapes
// draw nothing, and the start of text drawn dark (a page's selection) shows
// as the blinking cursor.
//
//   type  size   address      type  size   address
//   11    16x2   0x27         16    16x4   0x3F
//   12    16x2   0x3F         17    20x2   0x27
//   13    20x4   0x27         18    20x2   0x3F
//   14    20x4   0x3F         19    16x2   0x20
//   15    16x4   0x27         20    20x4   0x20
class I2C1602_2004_DisplayDriver : public DisplayDriver {
public:
    explicit I2C1602_2004_DisplayDriver(int displayType);

    bool initialize(int& i2cBus) override;
    bool setFont(const std::string& name) override { return name.empty(); }
    void printString(int x, int y, const std::string& text, bool white) override;
    void printStringCentered(int y, const std::string& text, bool white) override;
    void fillTriangle(int16_t, int16_t, int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawLine(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void drawBitmap(int16_t, int16_t, const uint8_t*, int16_t, int16_t, bool) override {}
    void drawRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void fillRect(int16_t, int16_t, int16_t, int16_t, bool) override {}
    void clearDisplay() override;
    void flushDisplay() override;
    void displayOff() override;
    int getWidth() override { return columns * 6; }
    int getHeight() override { return rows * 8; }

private:
    void putText(int column, int row, const std::string& text, bool white);
    // Sends the frame; the backlight is on unless `backlight` is false.
    bool sendFrame(bool backlight);
    bool command(uint8_t value);
    bool data(uint8_t value);
    // One byte as two nibbles, each latched by a pulse of the enable line.
    bool sendByte(uint8_t value, uint8_t mode);
    bool sendNibble(uint8_t nibble);

    int columns = 16;
    int rows = 2;
    int address = 0x27;
    uint8_t backlightBit = 0;
    std::vector<std::string> frame;
    // Where the cursor blinks; row -1 when it is hidden.
    int cursorRow = -1;
    int cursorColumn = 0;
};
