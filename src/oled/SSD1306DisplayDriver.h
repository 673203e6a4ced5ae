#pragma once

#include "oled/DisplayDriver.h"

// The I2C graphic OLED panels, display types 1-10 (see OLEDPage), at
// address 0x3C of /dev/i2c-2, drawn with the SSD1306 library. The library
// keeps one frame for the process, so one such driver is in use at a time.
class SSD1306DisplayDriver : public DisplayDriver {
public:
    // Sets the library's panel geometry and command set for the type.
    explicit SSD1306DisplayDriver(int displayType);

    bool initialize(int& i2cBus) override;
    bool setFont(const std::string& name) override;
    void printString(int x, int y, const std::string& text, bool white) override;
    void printStringCentered(int y, const std::string& text, bool white) override;
    void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) override;
    void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) override;
    void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) override;
    void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) override;
    void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) override;
    void clearDisplay() override;
    void flushDisplay() override;
    void displayOff() override;
    int getWidth() override;
    int getHeight() override;

private:
    const int displayType;
};
