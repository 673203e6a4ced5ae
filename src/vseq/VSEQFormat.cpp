/*
 * Converts the fixed 64-byte header between field values and raw bytes. Writing and reading share
 * one table of offsets, so a field moved there moves on both sides at once. Neither direction
 * checks a value, and decoding drops the magic, so a caller has to test the magic on the raw bytes
 * themselves.
 */
#include "vseq/VSEQFormat.h"

#include <cstring>

namespace vseq {

namespace {
// Field offsets inside the fixed header; the bytes between and after the
// fields are reserved, written as 0 and ignored when read.
constexpr size_t OFF_MAGIC = 0;
constexpr size_t OFF_VERSION = 4;
constexpr size_t OFF_CHANNELS = 8;
constexpr size_t OFF_FRAMES = 12;
constexpr size_t OFF_STEP = 16;
constexpr size_t OFF_COMPRESSION = 18;
constexpr size_t OFF_BLOCK_SIZE = 20;
constexpr size_t OFF_BLOCK_COUNT = 24;
constexpr size_t OFF_VARHDR_COUNT = 28;
constexpr size_t OFF_VARHDR_OFFSET = 32;
constexpr size_t OFF_VARHDR_LENGTH = 40;
constexpr size_t OFF_INDEX = 48;
} // namespace

void FileHeader::encode(uint8_t out[HEADER_SIZE]) const {
    // Clearing everything first settles the gaps no store below touches: bytes 6-7, 19 and 56-63.
    // Without it they would carry whatever the caller's buffer held.
    memset(out, 0, HEADER_SIZE);
    memcpy(out + OFF_MAGIC, MAGIC, sizeof(MAGIC));
    storeLE16(out + OFF_VERSION, version);
    storeLE32(out + OFF_CHANNELS, channelCount);
    storeLE32(out + OFF_FRAMES, frameCount);
    storeLE16(out + OFF_STEP, stepTime);
    out[OFF_COMPRESSION] = compression;
    storeLE32(out + OFF_BLOCK_SIZE, blockSize);
    storeLE32(out + OFF_BLOCK_COUNT, blockCount);
    storeLE32(out + OFF_VARHDR_COUNT, variableHeaderCount);
    storeLE64(out + OFF_VARHDR_OFFSET, variableHeaderOffset);
    storeLE64(out + OFF_VARHDR_LENGTH, variableHeaderLength);
    storeLE64(out + OFF_INDEX, indexOffset);
}

FileHeader FileHeader::decode(const uint8_t in[HEADER_SIZE]) {
    FileHeader h;
    h.version = loadLE16(in + OFF_VERSION);
    h.channelCount = loadLE32(in + OFF_CHANNELS);
    h.frameCount = loadLE32(in + OFF_FRAMES);
    h.stepTime = loadLE16(in + OFF_STEP);
    h.compression = in[OFF_COMPRESSION];
    h.blockSize = loadLE32(in + OFF_BLOCK_SIZE);
    h.blockCount = loadLE32(in + OFF_BLOCK_COUNT);
    h.variableHeaderCount = loadLE32(in + OFF_VARHDR_COUNT);
    h.variableHeaderOffset = loadLE64(in + OFF_VARHDR_OFFSET);
    h.variableHeaderLength = loadLE64(in + OFF_VARHDR_LENGTH);
    h.indexOffset = loadLE64(in + OFF_INDEX);
    return h;
}

// Looks at the first four bytes only; a matching file can still have a version or sizes the caller
// must refuse.
bool FileHeader::hasMagic(const uint8_t in[HEADER_SIZE]) {
    return memcmp(in + OFF_MAGIC, MAGIC, sizeof(MAGIC)) == 0;
}

} // namespace vseq
