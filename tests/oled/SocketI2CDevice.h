#pragma once

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/I2CUtils.h"

// An I2C device behind the pin layer's system-call seam: the adapter node is
// one end of a socketpair(AF_UNIX, SOCK_SEQPACKET), so every write is one
// message, one bus transfer. A reader thread hands each message to `sink`
// (a controller emulator) under the device's lock.
class SocketI2CDevice : public I2CSystem {
public:
    using Sink = std::function<void(const std::vector<uint8_t>&)>;

    explicit SocketI2CDevice(Sink sink) : sink(std::move(sink)) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        reader = std::thread([this] { serve(); });
    }
    ~SocketI2CDevice() override {
        shutdown(ends[1], SHUT_RDWR);
        reader.join();
        ::close(ends[0]);
        ::close(ends[1]);
    }

    int open(const char* path, int flags) override {
        std::lock_guard<std::mutex> guard(lock);
        openedPath = path;
        if (refuseOpen) {
            errno = ENOENT;
            return -1;
        }
        return fcntl(ends[0], F_DUPFD_CLOEXEC, 0);
    }
    int fstat(int fd, struct stat* st) override {
        st->st_mode = S_IFCHR;
        return 0;
    }
    int ioctl(int fd, unsigned long request, unsigned long arg) override {
        if (request == I2C_SLAVE) {
            address = static_cast<int>(arg);
        }
        return 0;
    }
    ssize_t read(int fd, void* buffer, size_t size) override { return -1; }
    ssize_t write(int fd, const void* buffer, size_t size) override {
        int index = ++writes;
        if (index == failWrite) {
            errno = EIO;
            return -1;
        }
        ssize_t sent = send(fd, buffer, size, MSG_NOSIGNAL);
        if (sent > 0) {
            std::lock_guard<std::mutex> guard(lock);
            sentCount++;
        }
        return sent;
    }
    int close(int fd) override { return ::close(fd); }

    // Waits until the emulator has seen every transfer sent so far.
    void sync() {
        std::unique_lock<std::mutex> guard(lock);
        seen.wait(guard, [this] { return handled == sentCount; });
    }
    // Runs `look` on the emulator's state between transfers.
    template <class Look>
    auto inspect(Look look) {
        sync();
        std::lock_guard<std::mutex> guard(lock);
        return look();
    }
    int transfers() {
        std::lock_guard<std::mutex> guard(lock);
        return sentCount;
    }

    std::atomic<int> address{0};
    std::atomic<int> writes{0};
    // The 1-based write that fails; 0 for none.
    std::atomic<int> failWrite{0};
    std::atomic<bool> refuseOpen{false};
    std::string openedPath;

private:
    void serve() {
        std::vector<uint8_t> buffer(65536);
        while (true) {
            ssize_t n = recv(ends[1], buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                return;
            }
            std::lock_guard<std::mutex> guard(lock);
            sink(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            handled++;
            seen.notify_all();
        }
    }

    Sink sink;
    int ends[2];
    std::mutex lock;
    std::condition_variable seen;
    int sentCount = 0;
    int handled = 0;
    std::thread reader;
};
