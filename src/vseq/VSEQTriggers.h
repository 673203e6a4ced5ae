#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The data of the 'FC' (presets to trigger) and 'FE' (effects to run)
// variable headers: version 1, an int32 entry count, a NUL-terminated text,
// then per entry a NUL-terminated name, an int32 range count and that many
// uint32 (start frame, end frame) pairs, all little-endian.

namespace vseq {

constexpr char PRESET_HEADER_CODE[] = "FC";
constexpr char EFFECT_HEADER_CODE[] = "FE";
constexpr uint8_t TRIGGER_HEADER_VERSION = 1;

struct FrameTrigger {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // (start frame, end frame)

    bool operator==(const FrameTrigger&) const = default;
};

// Entries in the given order; names must not contain NUL.
std::vector<uint8_t> encodeFrameTriggers(const std::vector<FrameTrigger>& triggers);

struct DecodedFrameTriggers {
    uint8_t version = 0;  // 0 when the data is empty
    std::vector<FrameTrigger> triggers;
    // False when the data ends inside an entry or a range, or the version
    // is not 1; what fitted is kept, as the engine acts on it too.
    bool complete = false;
};
DecodedFrameTriggers decodeFrameTriggers(const std::vector<uint8_t>& data);

} // namespace vseq
