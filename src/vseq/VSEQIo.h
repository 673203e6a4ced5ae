#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Descriptor handling shared by the sequence-file reader and writer.
namespace vseq {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the current descriptor, if any, and takes `fd`. Reports whether
    // the close succeeded: a write error can surface only there on some
    // file systems.
    bool reset(int fd = -1);

private:
    int fd_;
};

// Reads exactly `length` bytes at `offset`, retrying short reads and EINTR.
// False (errno set; 0 for an early end of file) when the file has fewer.
bool preadAll(int fd, void* buffer, size_t length, uint64_t offset);
// Writes all bytes at `offset`, retrying short writes and EINTR.
bool pwriteAll(int fd, const void* buffer, size_t length, uint64_t offset);

} // namespace vseq
