#include "channeloutput/PanelPixelMaps.h"

#include <cstring>

namespace {

constexpr uint32_t VALUES_PER_COLUMN = 48;
constexpr uint32_t COMPONENTS = 6;
constexpr uint32_t PWM_BITS = 16;

// A 16 x 16 bit matrix in four words, row r at bit 16 (r mod 4) of word
// r / 4 (four little-endian 16-bit values side by side), turned round its
// diagonal: halves, quarters, eighths and single bits swap places in turn.
inline void Transpose16(uint64_t w[4]) {
    for (int i = 0; i < 2; i++) {
        const uint64_t t = ((w[i] >> 8) ^ w[i + 2]) & 0x00FF00FF00FF00FFull;
        w[i + 2] ^= t;
        w[i] ^= t << 8;
    }
    for (int i = 0; i < 4; i += 2) {
        const uint64_t t = ((w[i] >> 4) ^ w[i + 1]) & 0x0F0F0F0F0F0F0F0Full;
        w[i + 1] ^= t;
        w[i] ^= t << 4;
    }
    for (int i = 0; i < 4; i++) {
        uint64_t t = (w[i] ^ (w[i] >> 30)) & 0x00000000CCCCCCCCull;
        w[i] ^= t ^ (t << 30);
        t = (w[i] ^ (w[i] >> 15)) & 0x0000AAAA0000AAAAull;
        w[i] ^= t ^ (t << 15);
    }
}

// The 48 values of a column sliced by bit: bits[m] holds, as row b of a
// transposed matrix, bit b of components 2m (low byte) and 2m + 1 (high
// byte), lane l at bit l of each byte.
struct SlicedColumn {
    uint64_t bits[3][4];

    explicit SlicedColumn(const uint16_t* values) {
        memcpy(bits, values, sizeof(bits));
        for (auto& block : bits) {
            Transpose16(block);
        }
    }
    // The two bytes of components 2m and 2m + 1 in plane b.
    uint16_t plane(int m, uint32_t b) const { return static_cast<uint16_t>(bits[m][b / 4] >> (16 * (b % 4))); }
};

inline void Store16(uint8_t* at, uint16_t value) { memcpy(at, &value, sizeof(value)); }

} // namespace

void MapPixelsByDepth16(const uint16_t* pixels, uint32_t first, uint32_t end, uint32_t depth,
                        uint8_t* const planes[16]) {
    uint32_t out = 0;
    for (uint32_t i = first; i + VALUES_PER_COLUMN <= end; i += VALUES_PER_COLUMN, out += COMPONENTS) {
        const SlicedColumn column(pixels + i);
        for (uint32_t b = 0; b < depth; b++) {
            for (int m = 0; m < 3; m++) {
                Store16(planes[b] + out + 2 * m, column.plane(m, b));
            }
        }
    }
}

void MapPixelsForPWM(const uint16_t* pixels, uint32_t firstColumn, uint32_t endColumn, uint8_t* frame) {
    for (uint32_t c = firstColumn; c < endColumn; c++) {
        const SlicedColumn column(pixels + size_t(c) * VALUES_PER_COLUMN);
        uint8_t* out = frame + size_t(c) * PWM_BITS * COMPONENTS;
        for (uint32_t j = 0; j < PWM_BITS; j++) {
            for (int m = 0; m < 3; m++) {
                Store16(out + j * COMPONENTS + 2 * m, column.plane(m, PWM_BITS - 1 - j));
            }
        }
    }
}
