/*
 * Keeps a page's text in a character frame in memory and sends it to an HD44780 in 4-bit mode over
 * I2C. The print calls turn pixels into cells and change only the frame; flushDisplay and
 * displayOff send it through sendFrame, command and data, which all end in sendByte. The writes go
 * to the shared I2C_DEV_2, so initialize has to succeed before a flush can reach the display.
 */
#include "oled/I2C1602_2004_DisplayDriver.h"

#include <unistd.h>

#include <cstdio>

#include "oled/I2CRoutines.h"

namespace {

// PCF8574 outputs: P0 register select, P2 enable, P3 backlight, P4-P7 data.
constexpr uint8_t REGISTER_SELECT = 0x01;
constexpr uint8_t ENABLE = 0x04;
constexpr uint8_t BACKLIGHT = 0x08;

// HD44780 instructions.
constexpr uint8_t CLEAR = 0x01;
constexpr uint8_t ENTRY_INCREMENT = 0x06;
constexpr uint8_t DISPLAY_OFF = 0x08;
constexpr uint8_t DISPLAY_ON = 0x0C;
constexpr uint8_t DISPLAY_ON_BLINK = 0x0D;
constexpr uint8_t FOUR_BIT_TWO_LINES = 0x28;
constexpr uint8_t SET_ADDRESS = 0x80;

struct LCDType {
    int columns;
    int rows;
    int address;
};

// Indexed by display type minus 11, so the order is fixed: type 13 is entry 2, a 20x4 display at
// 0x27.
const LCDType LCD_TYPES[] = {
    {16, 2, 0x27}, {16, 2, 0x3F}, {20, 4, 0x27}, {20, 4, 0x3F}, {16, 4, 0x27},
    {16, 4, 0x3F}, {20, 2, 0x27}, {20, 2, 0x3F}, {16, 2, 0x20}, {20, 4, 0x20},
};

} // namespace

I2C1602_2004_DisplayDriver::I2C1602_2004_DisplayDriver(int displayType) {
    if (displayType >= 11 && displayType <= 20) {
        const LCDType& type = LCD_TYPES[displayType - 11];
        columns = type.columns;
        rows = type.rows;
        address = type.address;
    }
    // Sizes the frame for the chosen type, so it has to follow the assignments above; putText
    // relies on that size.
    clearDisplay();
}

bool I2C1602_2004_DisplayDriver::initialize(int& i2cBus) {
    if (init_i2c_dev2("/dev/i2c-2", address) != 0) {
        printf("Could not open the character display at address 0x%02X\n", address);
        return false;
    }
    // The controller may be in 8-bit mode or halfway through a 4-bit byte:
    // three 8-bit function sets bring it to a known state, then 4-bit mode.
    backlightBit = BACKLIGHT;
    const useconds_t waits[] = {4500, 150, 150, 150};
    const uint8_t nibbles[] = {0x30, 0x30, 0x30, 0x20};
    // Single nibbles, because command sends two per value, which the controller only understands
    // once 4-bit mode is set.
    for (int i = 0; i < 4; i++) {
        if (!sendNibble(nibbles[i])) {
            printf("Could not initialize the character display\n");
            return false;
        }
        usleep(waits[i]);
    }
    if (!command(FOUR_BIT_TWO_LINES) || !command(DISPLAY_OFF) || !command(CLEAR) || !command(ENTRY_INCREMENT) ||
        !command(DISPLAY_ON)) {
        printf("Could not initialize the character display\n");
        return false;
    }
    i2cBus = I2C_DEV_2.path.back() - '0';
    return true;
}

void I2C1602_2004_DisplayDriver::putText(int column, int row, const std::string& text, bool white) {
    if (row < 0 || row >= rows) {
        return;
    }
    for (size_t i = 0; i < text.size(); i++) {
        int at = column + static_cast<int>(i);
        // Characters outside the row are dropped one by one: 20 characters centred on 16 columns
        // start at -2 and lose two at each end.
        if (at >= 0 && at < columns) {
            frame[row][at] = text[i];
        }
    }
    if (!white) {
        cursorRow = row;
        // The cursor needs a real cell even when the text starts off the edge; the last dark text
        // drawn decides its place.
        cursorColumn = std::max(0, std::min(column, columns - 1));
    }
}

void I2C1602_2004_DisplayDriver::printString(int x, int y, const std::string& text, bool white) {
    putText(x / 6, y / 8, text, white);
}

void I2C1602_2004_DisplayDriver::printStringCentered(int y, const std::string& text, bool white) {
    putText((columns - static_cast<int>(text.size())) / 2, y / 8, text, white);
}

void I2C1602_2004_DisplayDriver::clearDisplay() {
    frame.assign(rows, std::string(columns, ' '));
    cursorRow = -1;
}

void I2C1602_2004_DisplayDriver::flushDisplay() { sendFrame(true); }

void I2C1602_2004_DisplayDriver::displayOff() {
    clearDisplay();
    sendFrame(false);
}

bool I2C1602_2004_DisplayDriver::sendFrame(bool backlight) {
    // Every byte sent carries this bit, so the backlight changes with the first command below.
    backlightBit = backlight ? BACKLIGHT : 0;
    // Rows 2 and 3 continue the controller memory of rows 0 and 1: with 20 columns the rows start
    // at 0x00, 0x40, 0x14 and 0x54.
    const int rowStart[4] = {0x00, 0x40, columns, 0x40 + columns};
    for (int row = 0; row < rows; row++) {
        if (!command(static_cast<uint8_t>(SET_ADDRESS | rowStart[row]))) {
            return false;
        }
        for (char c : frame[row]) {
            if (!data(static_cast<uint8_t>(c))) {
                return false;
            }
        }
    }
    if (cursorRow < 0) {
        return command(DISPLAY_ON);
    }
    // Writing characters moves the controller's address on, so the cursor is placed after the last
    // row.
    return command(static_cast<uint8_t>(SET_ADDRESS | (rowStart[cursorRow] + cursorColumn))) &&
           command(DISPLAY_ON_BLINK);
}

bool I2C1602_2004_DisplayDriver::command(uint8_t value) {
    bool sent = sendByte(value, 0);
    if (value == CLEAR) {
        // Clearing takes the controller 1.52 ms.
        usleep(2000);
    }
    return sent;
}

bool I2C1602_2004_DisplayDriver::data(uint8_t value) { return sendByte(value, REGISTER_SELECT); }

bool I2C1602_2004_DisplayDriver::sendByte(uint8_t value, uint8_t mode) {
    const uint8_t high = (value & 0xF0) | mode | backlightBit;
    const uint8_t low = static_cast<uint8_t>(value << 4) | mode | backlightBit;
    // Enable goes high, then low, for each half: 'A' (0x41) sent as data with the backlight on
    // becomes 0x4D, 0x49, 0x1D, 0x19.
    const uint8_t pulses[4] = {static_cast<uint8_t>(high | ENABLE), high, static_cast<uint8_t>(low | ENABLE), low};
    return i2c_multiple_writes(I2C_DEV_2.fd, 4, pulses) == 4;
}

bool I2C1602_2004_DisplayDriver::sendNibble(uint8_t nibble) {
    const uint8_t pulses[2] = {static_cast<uint8_t>(nibble | backlightBit | ENABLE),
                               static_cast<uint8_t>(nibble | backlightBit)};
    return i2c_multiple_writes(I2C_DEV_2.fd, 2, pulses) == 2;
}
