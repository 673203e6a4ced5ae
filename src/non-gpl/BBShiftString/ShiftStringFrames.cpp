/*
 * Prepares two byte layouts for gated shift-register string output. bitFlipData regroups each
 * 64-byte row so that one byte carries the same bit of eight pins, handling one index at a time
 * through transpose8. outputLengthTable merges the strings' on and off commands into gate masks
 * sorted by offset. The two functions share no state and can be called in either order.
 */
#include "ShiftStringFrames.h"

#include <cstring>
#include <map>

namespace ShiftStringFrames {

namespace {

// Transposes the 8 x 8 bit matrix whose rows are the bytes of `x`: bit b of
// byte p becomes bit p of byte b.
uint64_t transpose8(uint64_t x) {
    // Three rounds swap bits across the diagonal of 2 x 2, 4 x 4 and then 8 x 8 blocks. Bit 1 of
    // byte 0 and bit 0 of byte 1 lie 7 places apart, hence the first shift.
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    return x ^ t ^ (t << 28);
}

} // namespace

void bitFlipData(const uint8_t* interleaved, uint8_t* flipped, size_t rows) {
    for (size_t k = 0; k < rows; k++) {
        const uint8_t* in = interleaved + k * ROW;
        uint8_t* out = flipped + k * ROW;
        for (int j = 0; j < INDEXES; j++) {
            uint64_t column = 0;
            for (int p = 0; p < PINS; p++) {
                column |= uint64_t(in[p * INDEXES + j]) << (8 * p);
            }
            const uint64_t bits = transpose8(column);
            for (int b = 0; b < 8; b++) {
                out[(7 - b) * INDEXES + j] = static_cast<uint8_t>(bits >> (8 * b));
            }
        }
    }
}

std::vector<uint8_t> outputLengthTable(const std::vector<Slot>& slots, int configuredLength) {
    std::array<uint8_t, GATE_MASK> mask{};
    // What each command does to the mask, by offset.
    std::map<int32_t, std::vector<std::pair<const Slot*, bool>>> changes;
    for (const Slot& slot : slots) {
        // The mask starts with normal strings on in its first eight bytes. Inverted strings are
        // marked in the last eight, which no command changes.
        mask[slot.index + (slot.inverted ? INDEXES : 0)] |= static_cast<uint8_t>(1u << slot.pin);
        for (const GPIOCommand& command : *slot.commands) {
            if (command.offset <= configuredLength) {
                changes[command.offset].emplace_back(&slot, command.on != 0);
            }
        }
    }
    // 450 entries of 18 bytes, the starting mask and the end mark take 8118 bytes, so the writes
    // below stay inside the table.
    if (changes.size() > MAX_OUTPUT_LENGTH_ENTRIES) {
        return {};
    }
    std::vector<uint8_t> table(OUTPUT_LENGTH_TABLE_SIZE, 0);
    memcpy(table.data(), mask.data(), GATE_MASK);
    size_t at = GATE_MASK;
    auto put16 = [&](uint16_t value) {
        table[at++] = static_cast<uint8_t>(value);
        table[at++] = static_cast<uint8_t>(value >> 8);
    };
    // The map yields offsets in ascending order, and the mask carries over from entry to entry, so
    // each entry holds the full gate state from its offset on.
    for (const auto& [offset, commands] : changes) {
        for (const auto& [slot, on] : commands) {
            const uint8_t bit = static_cast<uint8_t>(1u << slot->pin);
            // An inverted string's gate works the other way round.
            if (on != slot->inverted) {
                mask[slot->index] |= bit;
            } else {
                mask[slot->index] &= static_cast<uint8_t>(~bit);
            }
        }
        put16(static_cast<uint16_t>(offset));
        memcpy(table.data() + at, mask.data(), GATE_MASK);
        at += GATE_MASK;
    }
    put16(0xFFFF);
    // An exact multiple of 64 gains one more unit of zeros: 576 bytes become 640.
    table.resize(at / ROW * ROW + ROW);
    return table;
}

} // namespace ShiftStringFrames
