#include "ShiftPanelControl.h"

#include "channeloutput/PanelConfig.h"

namespace {

// Longer rows take longer to clock out, which leaves room for a longer
// on-time of the longest plane.
uint32_t MaxOnTime(int rowLength) {
    if (rowLength > 384) {
        return 0xD000;
    }
    return rowLength <= 256 ? 0x8000 : 0xB000;
}

uint32_t RowWord(int row, int rowAddressType) {
    // Panels that select rows by one low line out of four.
    static const int ONE_OF_FOUR[4] = {14, 13, 11, 7};
    const int select = rowAddressType == 2 && row < 4 ? ONE_OF_FOUR[row] : row;
    return uint32_t(select & 0x7F) << 24;
}

constexpr uint32_t BLANK_ROW = 0x80000000u;

} // namespace

std::vector<ShiftPanelBrightness> ShiftPanelBrightnessTable(const ShiftPanelTiming& t) {
    const uint32_t full = MaxOnTime(t.rowLength) * t.brightness / 10;
    std::vector<ShiftPanelBrightness> table;
    if (t.outputByRow) {
        for (int r = 0; r < t.rows; r++) {
            for (int j = 0; j < t.colorDepth; j++) {
                const uint32_t blank = j == 0 && t.outputBlankRow ? BLANK_ROW : 0;
                table.push_back({full >> j, RowWord(r, t.rowAddressType) | blank});
            }
        }
        return table;
    }
    for (int plane : PanelBitOrder(t.colorDepth, false)) {
        const uint32_t onTime = full >> (t.colorDepth - plane - 1);
        for (int r = 0; r < t.rows; r++) {
            table.push_back({onTime, RowWord(r, t.rowAddressType)});
        }
    }
    return table;
}

uint16_t PWMBrightnessWord(int b) {
    // The driver chips' current gain: two ranges, the upper one with bit 9.
    unsigned value;
    if (b <= 4) {
        value = (((((b - 1) * 1000u) % 65536) / 10 * 191 % 65536) / 100 + 64) % 256 * 2;
    } else {
        const unsigned step = b <= 8 ? 2820 : 3620;
        value = ((((b - 5) * step) % 65536) / 100 + 64) % 256 * 2 + 512;
    }
    return static_cast<uint16_t>(value);
}

std::array<uint8_t, PWM_REGISTER_BLOCK_BYTES> PWMRegisterBlock(int rows, int brightness) {
    const uint16_t p = PWMBrightnessWord(brightness);
    const uint16_t scan = static_cast<uint16_t>((((rows - 1) & 0x3F) << 8) | 0x70);
    // Per register, the value for each of the six data lines (upper red,
    // green, blue, lower red, green, blue).
    const uint16_t red = p | 0xFC01;
    const uint16_t green = p | 0xF001;
    const uint16_t blue = p | 0xDC01;
    const uint16_t registers[5][6] = {{scan, scan, scan, scan, scan, scan},
                                      {red, green, blue, red, green, blue},
                                      {0x4007, 0x4007, 0x4007, 0x4007, 0x4007, 0x4007},
                                      {0x0040, 0x0040, 0x0040, 0x0040, 0x0040, 0x0040},
                                      {0, 0, 0, 0, 0, 0}};
    std::array<uint8_t, PWM_REGISTER_BLOCK_BYTES> block{};
    for (int reg = 0; reg < 5; reg++) {
        for (int bit = 0; bit < 16; bit++) {
            for (int k = 0; k < 6; k++) {
                block[reg * 96 + bit * 6 + k] = registers[reg][k] & (0x8000 >> bit) ? 0xFF : 0x00;
            }
        }
    }
    return block;
}

uint8_t PWMClockDivider(int brightness) { return static_cast<uint8_t>(brightness < 9 ? 11 - brightness : 3); }
