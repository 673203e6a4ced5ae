#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// What a BBShiftPanel output writes into its PRU's command block besides the
// frames (docs/led-panels.md).

// One line of the brightness table of plain panels: how long a (plane, scan
// row) block is shown, and the row-select word shown with it.
struct ShiftPanelBrightness {
    uint32_t onTime;
    uint32_t rowWord;
    bool operator==(const ShiftPanelBrightness&) const = default;
};

struct ShiftPanelTiming {
    int rowLength = 0;
    int rows = 0;
    int colorDepth = 12;
    int brightness = 10;
    int rowAddressType = 0;
    bool outputByRow = false;
    bool outputBlankRow = false;
};

// The table in the order the PRU shows the blocks of a frame.
std::vector<ShiftPanelBrightness> ShiftPanelBrightnessTable(const ShiftPanelTiming& timing);

// PWM driver panels: the brightness word of their current register for
// brightness 1 ... 10, the five registers as 480 bytes of clocked data,
// and the divider of the grey clock that PRU 0 generates.
uint16_t PWMBrightnessWord(int brightness);
constexpr size_t PWM_REGISTER_BLOCK_BYTES = 480;
std::array<uint8_t, PWM_REGISTER_BLOCK_BYTES> PWMRegisterBlock(int rows, int brightness);
uint8_t PWMClockDivider(int brightness);
