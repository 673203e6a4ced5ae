#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/UniqueFd.h"

// File access shared by the sequence-file reader and writer.
namespace vseq {

// Reads exactly `length` bytes at `offset`, retrying short reads and EINTR.
// False (errno set; 0 for an early end of file) when the file has fewer.
bool preadAll(int fd, void* buffer, size_t length, uint64_t offset);
// Writes all bytes at `offset`, retrying short writes and EINTR.
bool pwriteAll(int fd, const void* buffer, size_t length, uint64_t offset);

} // namespace vseq
