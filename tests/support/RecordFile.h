#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.h"

// The record file of a recording test output, opened for appending so that
// each record lands whole at the end even while another process reads the
// file.
class RecordFile {
public:
    explicit RecordFile(const char* owner) : owner(owner) {}
    ~RecordFile() { close(); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool open(const std::string& path) {
        close();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return fd >= 0;
    }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // Called on the output thread: no allocation unless the write fails.
    void append(const void* record, size_t size) {
        if (fd < 0) {
            return;
        }
        if (::write(fd, record, size) != static_cast<ssize_t>(size) && !reportedFailure.exchange(true)) {
            LogErr(Loggers::ChannelOut, "%s could not write its record file: %s\n", owner, strerror(errno));
        }
    }

private:
    const char* owner;
    int fd = -1;
    std::atomic<bool> reportedFailure{false};
};

inline uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}
