#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// What the TestOutput plug-in (vyr-co-TestOutput.so) writes to its
// "recordFile": one fixed-size record per call the engine makes on the
// output, appended with a single write so that another process can read the
// file while the daemon runs.

enum class TestOutputCall : uint32_t {
    PrepData = 1,
    SendData = 2,
    StartingOutput = 3,
    StoppingOutput = 4,
    Close = 5,
};

struct TestOutputRecord {
    uint64_t monotonicNs;  // CLOCK_MONOTONIC at the call
    TestOutputCall call;
    uint32_t startChannel; // the output's, 0-based
    uint32_t channelCount;
    // The output's first four channels as a little-endian number (missing
    // channels count as 0), where the counter pattern keeps the frame
    // number; 0 for calls without channel data.
    uint32_t firstWord;
    // TestOutputChecksum of the output's channels; 0 without channel data.
    uint32_t checksum;
    uint32_t reserved;     // keeps the layout free of padding
};
static_assert(sizeof(TestOutputRecord) == 32, "the record layout is shared with other processes");

// FNV-1a over the channels.
inline uint32_t TestOutputChecksum(const uint8_t* channels, uint32_t count) {
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < count; ++i) {
        hash = (hash ^ channels[i]) * 16777619u;
    }
    return hash;
}

inline uint32_t TestOutputFirstWord(const uint8_t* channels, uint32_t count) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < count && i < 4; ++i) {
        word |= static_cast<uint32_t>(channels[i]) << (8 * i);
    }
    return word;
}

// Channel `index` of the TestOutput's own test pattern in cycle `cycle` of
// test type `testType`.
inline uint8_t TestOutputPatternByte(uint32_t index, uint32_t cycle, int testType) {
    return index < 4 ? static_cast<uint8_t>(cycle >> (8 * index)) : static_cast<uint8_t>(testType);
}

// Every complete record of the file, in call order; a record still being
// written at the end is left out. Empty when the file does not exist.
inline std::vector<TestOutputRecord> ReadTestOutputRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TestOutputRecord> records(bytes.size() / sizeof(TestOutputRecord));
    if (!records.empty()) {
        std::memcpy(records.data(), bytes.data(), records.size() * sizeof(TestOutputRecord));
    }
    return records;
}
