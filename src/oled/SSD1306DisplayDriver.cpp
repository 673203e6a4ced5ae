/*
 * Draws on an I2C OLED panel by forwarding driver calls to the global functions of the SSD1306
 * library. The constructor stores the panel height and command set in the library's globals, and
 * initialize relies on them when it opens the bus, starts the panel and sets the rotation. Drawing
 * calls change only the frame in memory; flushDisplay and displayOff send it to the panel.
 */
#include "oled/SSD1306DisplayDriver.h"

#include <cstdio>

#include "oled/I2CRoutines.h"
#include "oled/SSD1306_OLED.h"

namespace {

constexpr int OLED_ADDRESS = 0x3C;

uint16_t Colour(bool white) { return white ? 1 : 0; }

} // namespace

SSD1306DisplayDriver::SSD1306DisplayDriver(int displayType) : displayType(displayType) {
    LED_DISPLAY_WIDTH = 128;
    // Every type sets its command set, so that a driver made after another
    // one does not keep the command set of the first.
    LED_DISPLAY_TYPE = 0;
    switch (displayType) {
        case 3:
        case 4: LED_DISPLAY_HEIGHT = 32; break;
        case 5:
        case 6:
            LED_DISPLAY_HEIGHT = 64;
            LED_DISPLAY_TYPE = 1;
            break;
        case 9:
        case 10:
            LED_DISPLAY_HEIGHT = 128;
            LED_DISPLAY_TYPE = 2;
            break;
        default: LED_DISPLAY_HEIGHT = 64; break;
    }
}

bool SSD1306DisplayDriver::initialize(int& i2cBus) {
    if (init_i2c_dev2("/dev/i2c-2", OLED_ADDRESS) != 0) {
        printf("(Main)i2c: OOPS! Something Went Wrong\n");
        return false;
    }
    if (displayType != 0 && display_Init_seq() != 0) {
        printf("Could not initialize display\n");
        return false;
    }
    // The bus number is the last character of the opened path, so /dev/i2c-2 gives 2; only one
    // digit is read.
    i2cBus = I2C_DEV_2.path.back() - '0';
    setTextSize(1);
    if (displayType != 0) {
        // Even types are turned by 180 degrees: 4 gives rotation 2, 3 gives 0. The call also
        // refreshes the library's drawing width and height from the geometry set in the
        // constructor.
        setRotation(displayType % 2 == 0 ? 2 : 0);
    }
    return true;
}

bool SSD1306DisplayDriver::setFont(const std::string& name) {
    if (name.empty()) {
        setTextFont(nullptr);
        return true;
    }
    if (name == "Roboto_Medium_14") {
        setTextFont(&Roboto_Medium_14);
        return true;
    }
    // An unknown name leaves the current font in place.
    return false;
}

void SSD1306DisplayDriver::printString(int x, int y, const std::string& text, bool white) {
    setTextColor(Colour(white));
    setCursor(static_cast<int16_t>(x), static_cast<int16_t>(y));
    print_str(text.c_str());
}

void SSD1306DisplayDriver::printStringCentered(int y, const std::string& text, bool white) {
    setTextColor(Colour(white));
    int width = getTextWidth(text.c_str());
    // Half the text width is taken off the middle column, so a width of 40 starts at x 44.
    setCursor(static_cast<int16_t>(64 - width / 2), static_cast<int16_t>(y));
    print_str(text.c_str());
}

void SSD1306DisplayDriver::fillTriangle(int16_t x0, int16_t y0, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                                        bool white) {
    ::fillTriangle(x0, y0, x1, y1, x2, y2, Colour(white));
}

void SSD1306DisplayDriver::drawLine(int16_t x0, int16_t y0, int16_t x1, int16_t y1, bool white) {
    ::drawLine(x0, y0, x1, y1, Colour(white));
}

void SSD1306DisplayDriver::drawBitmap(int16_t x, int16_t y, const uint8_t* bitmap, int16_t w, int16_t h, bool white) {
    ::drawBitmap(x, y, bitmap, w, h, Colour(white));
}

void SSD1306DisplayDriver::drawRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    ::drawRect(x, y, w, h, Colour(white));
}

void SSD1306DisplayDriver::fillRect(int16_t x, int16_t y, int16_t w, int16_t h, bool white) {
    ::fillRect(x, y, w, h, Colour(white));
}

void SSD1306DisplayDriver::clearDisplay() { ::clearDisplay(); }

void SSD1306DisplayDriver::flushDisplay() { Display(); }

void SSD1306DisplayDriver::displayOff() {
    ::clearDisplay();
    // No power command is sent; the panel goes dark because it receives an empty frame.
    Display();
}

int SSD1306DisplayDriver::getWidth() { return LED_DISPLAY_WIDTH; }

int SSD1306DisplayDriver::getHeight() { return LED_DISPLAY_HEIGHT; }
