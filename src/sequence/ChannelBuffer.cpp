/*
 * Maps the zeroed memory for channel data, on huge pages if possible and on ordinary pages
 * otherwise. length_ keeps the length really mapped, because the destructor must give munmap that
 * same length.
 */
#include "sequence/ChannelBuffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

#ifndef MAP_HUGE_2MB
// The page size is passed as its base-2 logarithm in the upper flag bits: 2 to the power 21 is 2
// MiB.
#define MAP_HUGE_2MB (21 << 26)
#endif

size_t ChannelBuffer::hugePageLength(size_t bytes) {
    // One byte gives 2097152, and an exact multiple stays as it is.
    return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

ChannelBuffer::ChannelBuffer(size_t bytes) {
    size_t hugeLength = hugePageLength(bytes);
    void* mapped = mmap(nullptr, hugeLength, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_HUGE_2MB, -1, 0);
    if (mapped != MAP_FAILED) {
        length_ = hugeLength;
        hugePages_ = true;
        LogDebug(Loggers::Sequence, "Using Huge Pages for Sequence Data   %p\n", mapped);
    } else {
        mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            LogErr(Loggers::Sequence, "Cannot map %zu bytes for the channel buffer: %s\n", bytes, strerror(errno));
            abort();
        }
        length_ = bytes;
        LogDebug(Loggers::Sequence, "Not using Huge Pages for Sequence Data   %p\n", mapped);
    }
    data_ = static_cast<uint8_t*>(mapped);
    // Anonymous pages already read as zero; writing to them makes the kernel provide the memory
    // now, not during playback.
    memset(data_, 0, length_);
}

ChannelBuffer::~ChannelBuffer() {
    if (munmap(data_, length_) != 0) {
        LogErr(Loggers::Sequence, "Cannot unmap the channel buffer: %s\n", strerror(errno));
    }
}
