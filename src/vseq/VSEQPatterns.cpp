/*
 * Turns a pattern's text form into a Pattern and computes channel bytes from it. Each frame
 * depends only on its number, the frame count and the pattern, so frames can be generated in any
 * order.
 */
#include "vseq/VSEQPatterns.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace vseq {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(tolower((unsigned char)c));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

std::optional<Pattern> parsePattern(const std::string& text) {
    Pattern pattern;
    if (text == "counter") {
        pattern.kind = Pattern::Kind::Counter;
        return pattern;
    }
    if (text == "ramp") {
        pattern.kind = Pattern::Kind::Ramp;
        return pattern;
    }
    const std::string solid = "solid:";
    // The exact length is checked first, which keeps the six digit reads below inside the text.
    if (text.size() != solid.size() + 6 || !startsWith(text, solid)) {
        return std::nullopt;
    }
    pattern.kind = Pattern::Kind::Solid;
    for (int i = 0; i < 3; i++) {
        int high = hexDigit(text[solid.size() + 2 * i]);
        int low = hexDigit(text[solid.size() + 2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "solid:ff8000" the pairs give 255, 128 and 0.
        pattern.rgb[i] = uint8_t(high * 16 + low);
    }
    return pattern;
}

uint8_t counterPatternValue(uint32_t frame, uint32_t channel) {
    if (channel < 4) {
        return uint8_t(frame >> (8 * channel));
    }
    // The sum wraps: frame 300 puts 54 in channel 10, since 310 - 256 = 54.
    return uint8_t(frame + channel);
}

void fillPatternFrame(const Pattern& pattern, uint32_t frame, uint32_t frameCount,
                      std::span<uint8_t> channels) {
    switch (pattern.kind) {
    case Pattern::Kind::Counter:
        for (size_t c = 0; c < channels.size(); c++) {
            channels[c] = counterPatternValue(frame, uint32_t(c));
        }
        break;
    case Pattern::Kind::Ramp: {
        // Frame 2 of 5 gets 2 * 255 / 4 = 127. The product is 64-bit because long sequences would
        // overflow 32 bits, and a single frame takes 255 instead of dividing by zero.
        uint8_t level = frameCount > 1 ? uint8_t(uint64_t(frame) * 255 / (frameCount - 1)) : 255;
        std::fill(channels.begin(), channels.end(), level);
        break;
    }
    case Pattern::Kind::Solid:
        for (size_t c = 0; c < channels.size(); c++) {
            channels[c] = pattern.rgb[c % 3];
        }
        break;
    }
}

} // namespace vseq
