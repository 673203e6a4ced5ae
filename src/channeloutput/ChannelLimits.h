#pragma once

#include <cstdint>

// The size of the channel buffer, which every output indexes into.
constexpr uint32_t VYRD_MAX_CHANNELS = 0x800000;
// Spare bytes after the last channel: channel maps point unused output bytes
// at VYRD_MAX_CHANNELS (always 0) and always-on bytes at VYRD_ALWAYS_ON.
constexpr uint32_t VYRD_SPARE_BYTES = 8;
constexpr uint32_t VYRD_ALWAYS_ON = VYRD_MAX_CHANNELS + 4;
