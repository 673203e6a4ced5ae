/*
 * Checks the byte layouts handed to the string PRUs without running a PRU program. Random rows go
 * through bitFlipData and come back string by string through the separate reader StringBytes. For
 * the output-length table, Mask, Entry and Join build the expected bytes by hand, and
 * outputLengthTable must match them up to the terminator. A last test finds the largest table that
 * is still accepted.
 */
#include <gtest/gtest.h>

#include <random>

#include "non-gpl/BBShiftString/ShiftStringFrames.h"
#include "support/ShiftStringReader.h"

namespace {

using ShiftStringFrames::Slot;

// The fixed seed makes a failure repeatable, and the 0xEE filling exposes rows left unwritten. In
// the source, row k holds one byte for each of 64 strings at pin * 8 + index: pin 3, index 2 in
// row 1 is byte 90.
TEST(ShiftStringFrames, EveryStringReadsBackFromTheFlippedRows) {
    const size_t rows = 37;
    std::vector<uint8_t> interleaved(rows * 64);
    std::mt19937 random(27);
    for (uint8_t& byte : interleaved) {
        byte = static_cast<uint8_t>(random());
    }
    std::vector<uint8_t> flipped(rows * 64, 0xEE);
    ShiftStringFrames::bitFlipData(interleaved.data(), flipped.data(), rows);
    for (int pin = 0; pin < 8; pin++) {
        for (int index = 0; index < 8; index++) {
            std::vector<uint8_t> expected;
            for (size_t k = 0; k < rows; k++) {
                expected.push_back(interleaved[pin * 8 + index + 64 * k]);
            }
            ASSERT_EQ(shiftstrings::StringBytes(flipped, pin, index, rows), expected) << "pin " << pin << " index " << index;
        }
    }
}

// A slot is pin, index, inverted and its commands. In a command the second number is the byte
// offset and the third is 0 for off and 1 for on.
struct TableCase {
    const char* what;
    std::vector<std::tuple<int, int, bool, std::vector<GPIOCommand>>> slots;
    int configuredLength;
    std::vector<uint8_t> expected;  // up to and including the terminator
};

// Bytes 0-7 of a mask stand for the indexes of normal strings and 8-15 for those of inverted ones;
// the bit is the pin.
std::vector<uint8_t> Mask(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    std::vector<uint8_t> mask(16, 0);
    for (auto [at, value] : bytes) {
        mask[at] = value;
    }
    return mask;
}
// The offset is stored low byte first: 150 becomes 0x96, 0x00. With the mask, an entry is 18
// bytes.
std::vector<uint8_t> Entry(uint16_t offset, const std::vector<uint8_t>& mask) {
    std::vector<uint8_t> entry{static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)};
    entry.insert(entry.end(), mask.begin(), mask.end());
    return entry;
}
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    all.push_back(0xFF);
    all.push_back(0xFF);
    return all;
}

// In the inverted case, pin 3 starts as 0x08 in byte 10 and pin 1 as 0x02 in byte 2. At 90 the
// inverted string ends by setting 0x08 in byte 2, giving 0x0A; at 150 pin 1 is cleared and 0x08
// remains.
TEST(ShiftStringFrames, OutputLengthTableBytes) {
    const TableCase cases[] = {
        {"one string ends its output at its length",
         {{0, 0, false, {{0, 150, 0}}}},
         150,
         Join({Mask({{0, 0x01}}), Entry(150, Mask({}))})},
        {"an inverted string sits in the upper half and its off sets the bit",
         {{3, 2, true, {{1, 90, 0}}}, {1, 2, false, {{2, 150, 0}}}},
         150,
         Join({Mask({{2, 0x02}, {10, 0x08}}), Entry(90, Mask({{2, 0x0A}, {10, 0x08}})),
               Entry(150, Mask({{2, 0x08}, {10, 0x08}}))})},
        {"commands at one offset make one entry, in ascending order; past the longest string they are left out",
         {{7, 7, false, {{0, 30, 0}, {0, 10, 1}}}, {6, 7, false, {{1, 30, 0}, {1, 999, 1}}}},
         100,
         Join({Mask({{7, 0xC0}}), Entry(10, Mask({{7, 0xC0}})), Entry(30, Mask({}))})},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Slot> slots;
        for (const auto& [pin, index, inverted, commands] : c.slots) {
            // The slot keeps a pointer to the commands, which live in `cases` and so outlast the
            // call.
            slots.push_back({pin, index, inverted, &commands});
        }
        const auto table = ShiftStringFrames::outputLengthTable(slots, c.configuredLength);
        // Without this check, a table that is too short would be read past its end below.
        ASSERT_GE(table.size(), c.expected.size());
        EXPECT_EQ(std::vector<uint8_t>(table.begin(), table.begin() + c.expected.size()), c.expected);
        // Whole units of 64 bytes, the terminator within them.
        EXPECT_EQ(table.size(), c.expected.size() / 64 * 64 + 64);
    }
}

// With 450 entries the table has 16 + 8100 + 2 = 8118 bytes, padded to 8128, and ends at 8160
// after the control words. One more entry would pad to 8192 and end at 8224, beyond the RAM, so
// the result is empty.
TEST(ShiftStringFrames, TheTableHoldsAtMost450Entries) {
    auto table = [](int offsets) {
        std::vector<GPIOCommand> commands;
        for (int i = 0; i < offsets; i++) {
            commands.push_back({0, i, i % 2});
        }
        std::vector<Slot> slots{{0, 0, false, &commands}};
        return ShiftStringFrames::outputLengthTable(slots, offsets);
    };
    const auto full = table(450);
    ASSERT_EQ(full.size(), (16 + 450 * 18 + 2) / 64 * 64 + 64u);
    EXPECT_LE(32 + full.size(), 8192u) << "the table must fit in the PRU's data RAM after the control words";
    EXPECT_EQ(full[16 + 450 * 18], 0xFF);
    EXPECT_TRUE(table(451).empty());
}

} // namespace
