#include "channeloutput/PanelPixelMaps.h"

#include <cstring>

namespace {

// The 8 x 8 bit matrix in `x` (byte i = row i, bit j = column j) turned
// round its diagonal, in three swaps of ever larger blocks.
inline uint64_t Transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// The low bytes of four little-endian 16-bit values side by side.
inline uint32_t LowBytes(uint64_t four) {
    four &= 0x00FF00FF00FF00FFull;
    four = (four | (four >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<uint32_t>(four | (four >> 16));
}

// The eight lanes of one component sliced by bit: byte b of `low` holds
// bit b of every lane (bit l for lane l), byte b of `high` bit 8 + b.
inline void SliceLanes(const uint16_t* lanes, uint64_t& low, uint64_t& high) {
    uint64_t first = 0;
    uint64_t second = 0;
    memcpy(&first, lanes, 8);
    memcpy(&second, lanes + 4, 8);
    low = Transpose8(LowBytes(first) | uint64_t(LowBytes(second)) << 32);
    high = Transpose8(LowBytes(first >> 8) | uint64_t(LowBytes(second >> 8)) << 32);
}

constexpr uint32_t VALUES_PER_COLUMN = 48;
constexpr uint32_t COMPONENTS = 6;
constexpr uint32_t PWM_BITS = 16;

} // namespace

void MapPixelsByDepth16(const uint16_t* pixels, uint32_t first, uint32_t end, uint32_t depth,
                        uint8_t* const planes[16]) {
    const uint32_t lowPlanes = depth < 8 ? depth : 8;
    uint32_t out = 0;
    for (uint32_t i = first; i + VALUES_PER_COLUMN <= end; i += VALUES_PER_COLUMN, out += COMPONENTS) {
        for (uint32_t k = 0; k < COMPONENTS; k++) {
            uint64_t low;
            uint64_t high;
            SliceLanes(pixels + i + k * 8, low, high);
            for (uint32_t b = 0; b < lowPlanes; b++) {
                planes[b][out + k] = static_cast<uint8_t>(low >> (8 * b));
            }
            for (uint32_t b = 8; b < depth; b++) {
                planes[b][out + k] = static_cast<uint8_t>(high >> (8 * (b - 8)));
            }
        }
    }
}

void MapPixelsForPWM(const uint16_t* pixels, uint32_t firstColumn, uint32_t endColumn, uint8_t* frame) {
    for (uint32_t c = firstColumn; c < endColumn; c++) {
        uint8_t* column = frame + size_t(c) * PWM_BITS * COMPONENTS;
        for (uint32_t k = 0; k < COMPONENTS; k++) {
            uint64_t low;
            uint64_t high;
            SliceLanes(pixels + size_t(c) * VALUES_PER_COLUMN + k * 8, low, high);
            for (uint32_t j = 0; j < 8; j++) {
                column[j * COMPONENTS + k] = static_cast<uint8_t>(high >> (8 * (7 - j)));
                column[(j + 8) * COMPONENTS + k] = static_cast<uint8_t>(low >> (8 * (7 - j)));
            }
        }
    }
}
