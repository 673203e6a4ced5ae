/*
 * Loops around pread and pwrite until the whole length is transferred, leaving the descriptor's
 * own file position alone.
 */
#include "vseq/VSEQIo.h"

#include <errno.h>
#include <unistd.h>

namespace vseq {

bool preadAll(int fd, void* buffer, size_t length, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = pread(fd, out, length, off_t(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // End of file is no error to pread and leaves errno stale, so it is cleared to tell
            // the two apart.
            if (n == 0) {
                errno = 0;
            }
            return false;
        }
        out += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* buffer, size_t length, uint64_t offset) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        ssize_t n = pwrite(fd, in, length, off_t(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of 0 bytes sets no errno; EIO gives callers a reason to log.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        in += n;
        length -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

} // namespace vseq
