#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "channeloutput/PixelString.h"

// The bytes the BBShiftString PRU programs read (docs/shift-strings.md):
// frames of 64 strings, one row of 64 bytes per output byte, and the table
// that gates each string's shift-register output on and off.
namespace ShiftStringFrames {

constexpr int PINS = 8;
constexpr int INDEXES = 8;
constexpr size_t ROW = 64;
constexpr size_t GATE_MASK = 16;
constexpr size_t MAX_OUTPUT_LENGTH_ENTRIES = 450;
constexpr size_t OUTPUT_LENGTH_TABLE_SIZE = 8192;

// Rows of `interleaved` (byte k of string (pin p, index j) at
// p * 8 + j + 64 * k) turned into the PRU's bit order: in each row, the
// byte at (7 - b) * 8 + j holds in bit p bit b of that string's byte.
void bitFlipData(const uint8_t* interleaved, uint8_t* flipped, size_t rows);

// A string on one of the 64 slots of a PRU.
struct Slot {
    int pin;
    int index;
    bool inverted;
    const std::vector<GPIOCommand>* commands;
};

// The output-length table for the strings `slots` of one PRU whose
// longest string sends `configuredLength` bytes, ready to copy (whole
// units of 64 bytes); empty when it would need more than 450 entries.
std::vector<uint8_t> outputLengthTable(const std::vector<Slot>& slots, int configuredLength);

} // namespace ShiftStringFrames
