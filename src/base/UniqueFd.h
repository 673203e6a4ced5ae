#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it once; movable, not copyable.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the current descriptor, if any, and takes `fd`. Reports whether
    // the close succeeded: a write error can surface only there on some
    // file systems.
    bool reset(int fd = -1) {
        const int result = fd_ >= 0 ? close(fd_) : 0;
        fd_ = fd;
        return result == 0;
    }

private:
    int fd_;
};
