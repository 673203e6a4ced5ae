#pragma once

#include <cstdint>
#include <string>

// One physical display as the pages see it: text at a pixel position, a few
// shapes, a bitmap, a frame that is cleared and flushed as a whole, and the
// display's size. `white` true draws lit pixels, false dark ones.
class DisplayDriver {
public:
    virtual ~DisplayDriver() = default;

    // Opens and sets up the display and stores the number N of its bus
    // (/dev/i2c-N) in i2cBus; false when the display cannot be used.
    virtual bool initialize(int& i2cBus) = 0;
    // "" is the built-in font; false (font unchanged) for an unknown name.
    virtual bool setFont(const std::string& name) = 0;

    virtual void printString(int x, int y, const std::string& text, bool white) = 0;
    virtual void printStringCentered(int y, const std::string& text, bool white) = 0;
    virtual void fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2, bool white) = 0;
    virtual void drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) = 0;
    // The set bits of an MSB-first bitmap of w x h pixels.
    virtual void drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) = 0;
    virtual void drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) = 0;
    virtual void fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) = 0;

    // Clears the frame, not the panel.
    virtual void clearDisplay() = 0;
    virtual void flushDisplay() = 0;
    // The panel shows nothing (it may stay powered).
    virtual void displayOff() = 0;

    virtual int getWidth() = 0;
    virtual int getHeight() = 0;
    // Milliseconds between refreshes the display needs at least.
    virtual int getMinimumRefresh() { return 1000; }
};
