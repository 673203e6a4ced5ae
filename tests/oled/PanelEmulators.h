/*
 * Rebuilds what a display would show from the raw messages sent to it, so that tests can compare
 * pictures and text instead of byte streams. Whole messages go in through transfer(), a small
 * parser turns them into commands or data, and these move a write position and fill a RAM array
 * that image() or grid() reads back. Parser state lives on between messages, so they must arrive
 * in the order sent. Nothing here locks; with a sender on another thread the caller has to
 * serialise transfers and reads.
 */
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "oled/GreyImage.h"

// The display RAM of an OLED controller, rebuilt from the I2C transfers sent
// to it, following the controllers' own command sets:
//   0: 128 x 64 monochrome, 8 pages of 128 columns (horizontal, vertical or
//      page addressing);
//   1: 132 x 64 monochrome, page addressing only; the 128-column glass
//      shows columns 2-129;
//   2: 128 x 128, 4 grey bits per pixel, 64 two-pixel columns x 128 rows.
// A transfer starts with a control byte: 0x00, the rest are commands
// (arguments may follow in later transfers); 0x40, the rest are data.
class OLEDControllerEmulator {
public:
    // The mono RAM is sized for 132 columns in both mono sets; set 0 uses 8 * 128 = 1024 of the
    // 1056 bytes. Set 2 needs 64 * 128 = 8192.
    explicit OLEDControllerEmulator(int commandSet) : set(commandSet) {
        ram.assign(set == 2 ? 128 * 64 : 8 * 132, 0);
        // Reset values.
        if (set == 2) {
            // The member defaults suit 128 mono columns. With colEnd left at 127, a grey row of 64
            // bytes would run on into the next row instead of wrapping.
            colEnd = 63;
            rowEnd = 127;
        }
    }

    void transfer(const std::vector<uint8_t>& message) {
        // Counted before the empty check and including the control byte, so a command sent alone
        // counts as one transfer of two bytes.
        transfers++;
        bytes += message.size();
        if (message.empty()) {
            return;
        }
        // The first byte decides for the whole message. A message with another control byte is
        // counted but changes nothing.
        for (size_t i = 1; i < message.size(); i++) {
            if (message[0] == 0x40) {
                data(message[i]);
            } else if (message[0] == 0x00) {
                command(message[i]);
            }
        }
    }

    // What the glass shows: lit pixels 255, grey levels scaled.
    GreyImage image() const {
        if (set == 2) {
            GreyImage image(128, 128);
            for (int row = 0; row < 128; row++) {
                for (int col = 0; col < 64; col++) {
                    uint8_t byte = ram[row * 64 + col];
                    // The high nibble is the left pixel of the pair. Times 17 spreads 0-15 over
                    // 0-255: 0x0F gives 0 on the left and 15 * 17 = 255 on the right.
                    image.at(2 * col, row) = static_cast<uint8_t>((byte >> 4) * 17);
                    image.at(2 * col + 1, row) = static_cast<uint8_t>((byte & 0x0F) * 17);
                }
            }
            return image;
        }
        const int columns = set == 1 ? 132 : 128;
        const int offset = set == 1 ? 2 : 0;
        // The height follows the multiplex ratio command, so a panel set to 32 rows gives a 128 x
        // 32 image.
        GreyImage image(128, muxRatio);
        for (int y = 0; y < muxRatio; y++) {
            for (int x = 0; x < 128; x++) {
                // Bit 0 of a page byte is its top row. For set 1, x 0 and y 10 read ram[1 * 132 +
                // 0 + 2], bit 2.
                image.at(x, y) = (ram[(y / 8) * columns + x + offset] >> (y % 8)) & 1 ? 255 : 0;
            }
        }
        return image;
    }

    bool displayOn = false;
    int transfers = 0;
    size_t bytes = 0;

private:
    // Argument counts of the commands that take any.
    int argumentCount(uint8_t code) const {
        // Codes missing from a table count as having no arguments. A command with arguments has to
        // be listed, or its arguments would be run as commands themselves.
        static const std::map<uint8_t, int> set0 = {{0x81, 1}, {0x20, 1}, {0x21, 2}, {0x22, 2}, {0xA8, 1},
                                                    {0xD3, 1}, {0xD5, 1}, {0xD9, 1}, {0xDA, 1}, {0xDB, 1},
                                                    {0x8D, 1}, {0x26, 6}, {0x27, 6}, {0x29, 5}, {0x2A, 5},
                                                    {0xA3, 2}};
        static const std::map<uint8_t, int> set1 = {{0x81, 1}, {0xA8, 1}, {0xAD, 1}, {0xD3, 1},
                                                    {0xD5, 1}, {0xD9, 1}, {0xDA, 1}, {0xDB, 1}};
        static const std::map<uint8_t, int> set2 = {{0x15, 2}, {0x75, 2}, {0x81, 1}, {0xA0, 1}, {0xA1, 1},
                                                    {0xA2, 1}, {0xA8, 1}, {0xAB, 1}, {0xB1, 1}, {0xB3, 1},
                                                    {0xB6, 1}, {0xB8, 15}, {0xBC, 1}, {0xBE, 1}, {0xD5, 1},
                                                    {0xFD, 1}, {0x26, 7}, {0x27, 7}};
        const auto& table = set == 0 ? set0 : set == 1 ? set1 : set2;
        auto found = table.find(code);
        return found == table.end() ? 0 : found->second;
    }

    void command(uint8_t byte) {
        // Collects the code and its arguments, across messages if need be. 0x21 takes two, so
        // sizes 1 and 2 return here and the third byte runs the command.
        pending.push_back(byte);
        if (static_cast<int>(pending.size()) <= argumentCount(pending[0])) {
            return;
        }
        std::vector<uint8_t> cmd;
        // Leaves pending empty, so the next byte is taken as a new code.
        cmd.swap(pending);
        set == 2 ? greyCommand(cmd) : monoCommand(cmd);
    }

    void monoCommand(const std::vector<uint8_t>& cmd) {
        const uint8_t code = cmd[0];
        if (code == 0xAE || code == 0xAF) {
            displayOn = code == 0xAF;
        } else if (code == 0xA8) {
            // The mask keeps the ratio within 1-64, so image() stays within the 8 pages.
            muxRatio = (cmd[1] & 0x3F) + 1;
        } else if (code <= 0x0F) {
            // The column arrives as two nibbles in separate commands, each keeping the other half:
            // 0x02 and 0x10 together give column 2.
            column = (column & 0xF0) | code;
        } else if (code <= 0x1F) {
            column = (column & 0x0F) | (code & 0x0F) << 4;
        } else if (code >= 0xB0 && code <= 0xB7) {
            page = code & 0x07;
        } else if (set == 0 && code == 0x20) {
            mode = cmd[1] & 0x03;
        } else if (set == 0 && code == 0x21) {
            // Setting the window also moves the write position to its start; the end is inclusive.
            // The masks keep both within the RAM.
            colStart = column = cmd[1] & 0x7F;
            colEnd = cmd[2] & 0x7F;
        } else if (set == 0 && code == 0x22) {
            pageStart = page = cmd[1] & 0x07;
            pageEnd = cmd[2] & 0x07;
        }
    }

    void greyCommand(const std::vector<uint8_t>& cmd) {
        const uint8_t code = cmd[0];
        if (code == 0xAE || code == 0xAF) {
            displayOn = code == 0xAF;
        } else if (code == 0x15) {
            // Columns count pairs of pixels, hence 0-63. The masks keep row * 64 + column inside
            // the RAM whatever the sender passes.
            colStart = column = cmd[1] & 0x3F;
            colEnd = cmd[2] & 0x3F;
        } else if (code == 0x75) {
            rowStart = row = cmd[1] & 0x7F;
            rowEnd = cmd[2] & 0x7F;
        }
    }

    void data(uint8_t byte) {
        if (set == 2) {
            ram[row * 64 + column] = byte;
            // Fills the window row by row and starts again at its top left corner. After a full
            // frame of 8192 bytes the position is back at 0, 0.
            if (++column > colEnd) {
                column = colStart;
                row = row >= rowEnd ? rowStart : row + 1;
            }
            return;
        }
        const int columns = set == 1 ? 132 : 128;
        // In page addressing the column can run past the edge. Such bytes are dropped, as they
        // would otherwise land in the next page.
        if (column < columns) {
            ram[page * columns + column] = byte;
        }
        // Page addressing stays on its page; the sender has to set page and column again for the
        // next one.
        if (set == 1 || mode == 2) {
            column++;
        } else if (mode == 0) {
            if (++column > colEnd) {
                column = colStart;
                page = page >= pageEnd ? pageStart : page + 1;
            }
        } else {
            // Vertical addressing goes down the pages first and then one column to the right.
            if (++page > pageEnd) {
                page = pageStart;
                column = column >= colEnd ? colStart : column + 1;
            }
        }
    }

    const int set;
    std::vector<uint8_t> ram;
    // The command being collected: its code, then the arguments received so far.
    std::vector<uint8_t> pending;
    int mode = 2;  // page addressing after reset
    int column = 0, colStart = 0, colEnd = 127;
    int page = 0, pageStart = 0, pageEnd = 7;
    int row = 0, rowStart = 0, rowEnd = 127;
    int muxRatio = 64;
};

// An HD44780 character controller behind a PCF8574 port expander: each byte
// of a transfer is the expander's next output (P0 register select, P2
// enable, P3 backlight, P4-P7 data). The controller latches its four data
// lines when enable falls; it starts in 8-bit mode.
class HD44780Emulator {
public:
    HD44780Emulator(int columns, int rows) : columns(columns), rows(rows) { ddram.fill(' '); }

    void transfer(const std::vector<uint8_t>& message) {
        for (uint8_t out : message) {
            backlight = out & 0x08;
            bool enable = out & 0x04;
            // Enable is compared with the previous byte, which may belong to an earlier transfer.
            // The data lines are taken from the byte that lowers enable: 0x4C followed by 0x48
            // latches nibble 4 once.
            if (enableHigh && !enable) {
                latch(out >> 4, out & 0x01);
            }
            enableHigh = enable;
        }
    }

    std::vector<std::string> grid() const {
        // Rows 2 and 3 continue rows 0 and 1 in memory. With 20 columns the rows start at 0x00,
        // 0x40, 0x14 and 0x54. At most four rows are possible.
        const int starts[4] = {0x00, 0x40, columns, 0x40 + columns};
        std::vector<std::string> lines;
        for (int r = 0; r < rows; r++) {
            lines.emplace_back(ddram.begin() + starts[r], ddram.begin() + starts[r] + columns);
        }
        return lines;
    }

    bool backlight = false;
    bool displayOn = false;
    bool blink = false;
    int address = 0;

private:
    void latch(uint8_t nibble, bool isData) {
        // In 8-bit mode one pulse is a whole instruction whose low four bits read 0. Nibble 3
        // gives 0x30 and stays in this mode; nibble 2 gives 0x20 and switches to pairs of nibbles.
        if (eightBit) {
            instruction(static_cast<uint8_t>(nibble << 4));
            return;
        }
        if (!haveHigh) {
            high = nibble;
            haveHigh = true;
            return;
        }
        haveHigh = false;
        // The high nibble comes first: 4 and then 1 make 0x41, the letter A.
        uint8_t value = static_cast<uint8_t>(high << 4 | nibble);
        if (isData) {
            ddram[address] = static_cast<char>(value);
            // Wraps from 127 to 0, which keeps the index inside ddram.
            address = (address + 1) & 0x7F;
        } else {
            instruction(value);
        }
    }

    void instruction(uint8_t value) {
        // The tests run from high bits to low, because lower bits are parameters of the
        // instruction. 0x28 has 0x20 and 0x08 set and must be taken as the mode setting, not as
        // display control.
        if (value & 0x80) {
            address = value & 0x7F;
        } else if (value & 0x20) {
            eightBit = value & 0x10;
        } else if (value & 0x08) {
            displayOn = value & 0x04;
            blink = value & 0x01;
        } else if (value == 0x01) {
            ddram.fill(' ');
            address = 0;
        } else if (value & 0x02) {
            address = 0;
        }
    }

    const int columns;
    const int rows;
    std::array<char, 128> ddram;
    bool enableHigh = false;
    bool eightBit = true;
    bool haveHigh = false;
    uint8_t high = 0;
};
