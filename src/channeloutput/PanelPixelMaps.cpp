#include "channeloutput/PanelPixelMaps.h"

#include <cstring>

namespace {

constexpr uint32_t VALUES_PER_COLUMN = 48;
constexpr uint32_t COMPONENTS = 6;
constexpr uint32_t PWM_BITS = 16;

// A word of each of two columns that are sliced side by side; the compiler
// turns each operation on it into one vector instruction where it can.
typedef uint64_t WordPair __attribute__((vector_size(16)));

// A 16 x 16 bit matrix in four words, row r at bit 16 (r mod 4) of word
// r / 4 (four little-endian 16-bit values side by side), turned round its
// diagonal: halves, quarters, eighths and single bits swap places in turn.
inline void Transpose16(WordPair w[4]) {
#pragma GCC unroll 2
    for (int i = 0; i < 2; i++) {
        const WordPair t = ((w[i] >> 8) ^ w[i + 2]) & 0x00FF00FF00FF00FFull;
        w[i + 2] ^= t;
        w[i] ^= t << 8;
    }
#pragma GCC unroll 2
    for (int i = 0; i < 4; i += 2) {
        const WordPair t = ((w[i] >> 4) ^ w[i + 1]) & 0x0F0F0F0F0F0F0F0Full;
        w[i + 1] ^= t;
        w[i] ^= t << 4;
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++) {
        WordPair t = (w[i] ^ (w[i] >> 30)) & 0x00000000CCCCCCCCull;
        w[i] ^= t ^ (t << 30);
        t = (w[i] ^ (w[i] >> 15)) & 0x0000AAAA0000AAAAull;
        w[i] ^= t ^ (t << 15);
    }
}

// The 48 values of two columns sliced by bit: plane[b] holds bit b of
// every value, bit 8 k + l of it for component k of lane l, so that its six
// low bytes are the column's bytes in plane b; element 0 for the first
// column, 1 for the second.
struct SlicedColumns {
    WordPair plane[PWM_BITS];

    // Only the planes below `depth` are filled in.
    SlicedColumns(const uint16_t* first, const uint16_t* second, uint32_t depth) {
        // Block m: components 2m (low byte) and 2m + 1 (high byte) of the
        // lanes, its row b after the transpose being their bytes in plane b.
        WordPair blocks[3][4];
#pragma GCC unroll 12
        for (uint32_t w = 0; w < 12; w++) {
            uint64_t one;
            uint64_t other;
            memcpy(&one, first + 4 * w, sizeof(one));
            memcpy(&other, second + 4 * w, sizeof(other));
            blocks[w / 4][w % 4] = WordPair{one, other};
        }
#pragma GCC unroll 3
        for (auto& block : blocks) {
            Transpose16(block);
        }
        // Word j of each block holds the rows 4j ... 4j + 3: the 16-bit
        // fields of the three words are turned round once more, so that
        // each plane's fields come together in one word.
        for (uint32_t j = 0; 4 * j < depth; j++) {
            WordPair low = blocks[0][j];
            WordPair high = blocks[1][j];
            WordPair upper = blocks[2][j];
            WordPair top = high >> 32;
            high &= 0x00000000FFFFFFFFull;
            const WordPair t = ((low >> 32) ^ upper) & 0x00000000FFFFFFFFull;
            upper ^= t;
            low ^= t << 32;
            const WordPair u = ((low >> 16) ^ high) & 0x0000FFFF0000FFFFull;
            high ^= u;
            low ^= u << 16;
            const WordPair v = ((upper >> 16) ^ top) & 0x0000FFFF0000FFFFull;
            top ^= v;
            upper ^= v << 16;
            plane[4 * j] = low;
            plane[4 * j + 1] = high;
            plane[4 * j + 2] = upper;
            plane[4 * j + 3] = top;
        }
    }
};

// The six bytes of a column in one plane.
inline void Store48(uint8_t* at, uint64_t bits) {
    const uint32_t head = static_cast<uint32_t>(bits);
    const uint16_t tail = static_cast<uint16_t>(bits >> 32);
    memcpy(at, &head, sizeof(head));
    memcpy(at + sizeof(head), &tail, sizeof(tail));
}

} // namespace

// Columns are sliced in pairs; an odd last one is sliced beside itself and
// written once.
void MapPixelsByDepth16(const uint16_t* pixels, uint32_t first, uint32_t end, uint32_t depth,
                        uint8_t* const planes[16]) {
    uint32_t out = 0;
    for (uint32_t i = first; i + VALUES_PER_COLUMN <= end; i += 2 * VALUES_PER_COLUMN, out += 2 * COMPONENTS) {
        const bool pair = i + 2 * VALUES_PER_COLUMN <= end;
        const SlicedColumns columns(pixels + i, pixels + (pair ? i + VALUES_PER_COLUMN : i), depth);
        for (uint32_t b = 0; b < depth; b++) {
            Store48(planes[b] + out, columns.plane[b][0]);
            if (pair) {
                Store48(planes[b] + out + COMPONENTS, columns.plane[b][1]);
            }
        }
    }
}

void MapPixelsForPWM(const uint16_t* pixels, uint32_t firstColumn, uint32_t endColumn, uint8_t* frame) {
    constexpr size_t columnBytes = PWM_BITS * COMPONENTS;
    for (uint32_t c = firstColumn; c < endColumn; c += 2) {
        const bool pair = c + 1 < endColumn;
        const uint16_t* column = pixels + size_t(c) * VALUES_PER_COLUMN;
        const SlicedColumns columns(column, pair ? column + VALUES_PER_COLUMN : column, PWM_BITS);
        uint8_t* out = frame + size_t(c) * columnBytes;
        for (uint32_t j = 0; j < PWM_BITS; j++) {
            Store48(out + j * COMPONENTS, columns.plane[PWM_BITS - 1 - j][0]);
            if (pair) {
                Store48(out + columnBytes + j * COMPONENTS, columns.plane[PWM_BITS - 1 - j][1]);
            }
        }
    }
}
