#pragma once

#include <cstdint>

// Bit slicing of 16-bit panel values for PRU programs that clock eight panel
// chains at once, one chain on each bit (lane) of every data byte. The
// values come grouped by column: 48 per column, component k (0-5: upper
// red, green, blue, lower red, green, blue) of lane l at k * 8 + l.
// docs/led-panels.md gives the layouts of a plane row and a PWM row.

// Slices the columns of pixels[first, end) (a multiple of 48 values) into
// the bit planes 0 ... depth - 1 (depth at most 16): plane b of the column
// at 48 * n from `first` is written to planes[b][6n ... 6n + 5], one byte
// per component, bit l of it being bit b of lane l.
void MapPixelsByDepth16(const uint16_t* pixels, uint32_t first, uint32_t end, uint32_t depth,
                        uint8_t* const planes[16]);

// Writes the columns firstColumn ... endColumn - 1 of `pixels` as PWM grey
// data into `frame`, each column c at its own place, byte 96 c: 16 groups of
// 6 bytes, the most significant bit first; byte k of group j holds bit
// 15 - j of component k, bit l of it for lane l.
void MapPixelsForPWM(const uint16_t* pixels, uint32_t firstColumn, uint32_t endColumn, uint8_t* frame);
