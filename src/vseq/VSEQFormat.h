#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The on-disk layout of a sequence file, shared by the reader and the writer.
// docs/sequence-file-format.md describes it for people; keep both in step.

enum class VSEQCompression : uint8_t {
    None = 0,  // every block holds its frames as they are
    Zstd = 1,  // blocks are zstd frames, or stored as they are where zstd gains nothing
};

namespace vseq {

constexpr uint8_t MAGIC[4] = {'V', 'S', 'E', 'Q'};
constexpr uint16_t FORMAT_VERSION = 1;
constexpr size_t HEADER_SIZE = 64;
// Block index entry: uint64 offset, uint32 stored size.
constexpr size_t INDEX_ENTRY_SIZE = 12;
// Variable header entry before its data: 2-byte code, uint32 length.
constexpr size_t VARIABLE_HEADER_PREFIX = 6;
// One decompressed block must fit in memory next to the engine's buffers; a
// header that claims more is refused rather than trusted with an allocation.
constexpr uint64_t MAX_BLOCK_BYTES = 256ull * 1024 * 1024;
constexpr uint32_t MAX_STEP_TIME = 0xFFFF;

// The fixed header at offset 0, field by field.
struct FileHeader {
    uint16_t version = FORMAT_VERSION;
    uint32_t channelCount = 0;
    uint32_t frameCount = 0;
    uint16_t stepTime = 0;
    uint8_t compression = 0;
    uint32_t blockSize = 0;
    uint32_t blockCount = 0;
    uint32_t variableHeaderCount = 0;
    uint64_t variableHeaderOffset = 0;
    uint64_t variableHeaderLength = 0;
    uint64_t indexOffset = 0;

    void encode(uint8_t out[HEADER_SIZE]) const;
    // Only splits the bytes into fields; the reader validates them.
    static FileHeader decode(const uint8_t in[HEADER_SIZE]);
    static bool hasMagic(const uint8_t in[HEADER_SIZE]);
};

// Little-endian integers at any alignment.
inline uint16_t loadLE16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t loadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t loadLE64(const uint8_t* p) {
    return uint64_t(loadLE32(p)) | (uint64_t(loadLE32(p + 4)) << 32);
}
inline void storeLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void storeLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void storeLE64(uint8_t* p, uint64_t v) {
    storeLE32(p, uint32_t(v));
    storeLE32(p + 4, uint32_t(v >> 32));
}
inline void appendLE32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    storeLE32(bytes, v);
    out.insert(out.end(), bytes, bytes + 4);
}
inline void appendLE64(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t bytes[8];
    storeLE64(bytes, v);
    out.insert(out.end(), bytes, bytes + 8);
}

} // namespace vseq
