#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// What the TestStrings plug-in (vyr-co-TestStrings.so) writes to its
// "recordFile": for every port on every frame it prepares, one header and
// then the port's output bytes, appended with a single write so that
// another process can read the file while the daemon runs.

struct TestStringsRecordHeader {
    uint64_t monotonicNs;  // CLOCK_MONOTONIC at the call
    uint32_t port;         // the port's number
    uint32_t byteCount;    // output bytes that follow
    // The output's first four channels as a little-endian number and the
    // checksum of all its channels (TestOutputFirstWord and
    // TestOutputChecksum), which tell what frame the bytes were made from.
    uint32_t firstWord;
    uint32_t checksum;
};
static_assert(sizeof(TestStringsRecordHeader) == 24, "the record layout is shared with other processes");

struct TestStringsRecord {
    TestStringsRecordHeader header;
    std::vector<uint8_t> bytes;
};

// Every complete record of the file, in write order; a record still being
// written at the end is left out. Empty when the file does not exist.
inline std::vector<TestStringsRecord> ReadTestStringsRecords(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<TestStringsRecord> records;
    size_t at = 0;
    while (data.size() - at >= sizeof(TestStringsRecordHeader)) {
        TestStringsRecord record;
        std::memcpy(&record.header, data.data() + at, sizeof(record.header));
        const size_t end = at + sizeof(record.header) + record.header.byteCount;
        if (end > data.size()) {
            break;
        }
        record.bytes.assign(data.begin() + long(at + sizeof(record.header)), data.begin() + long(end));
        records.push_back(std::move(record));
        at = end;
    }
    return records;
}
