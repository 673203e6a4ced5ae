#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// Generated frame contents for test and demo sequences.
namespace vseq {

struct Pattern {
    enum class Kind {
        // Channels 0-3 hold the frame number (uint32, little-endian); every
        // other channel c holds (frame + c) mod 256, so any single channel
        // tells the frame modulo 256 and the first four tell it exactly.
        Counter,
        // Every channel rises evenly from 0 in the first frame to 255 in the last.
        Ramp,
        // Channels repeat red, green, blue of one colour in every frame.
        Solid,
    };
    Kind kind = Kind::Counter;
    uint8_t rgb[3] = {0, 0, 0};
};

// "counter", "ramp" or "solid:RRGGBB" (hex digits); nothing for anything else.
std::optional<Pattern> parsePattern(const std::string& text);

// Fills the channels of `frame` of a sequence of `frameCount` frames.
void fillPatternFrame(const Pattern& pattern, uint32_t frame, uint32_t frameCount,
                      std::span<uint8_t> channels);

// What the counter pattern puts in `channel` of `frame`.
uint8_t counterPatternValue(uint32_t frame, uint32_t channel);

} // namespace vseq
