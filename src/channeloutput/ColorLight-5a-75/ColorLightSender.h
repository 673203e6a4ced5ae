#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

// Frames prepared once and sent together with sendmmsg. The list points at
// the frames' bytes, which its owner keeps in place for the list's life.
class ColorLightSendList {
public:
    ColorLightSendList() = default;
    ColorLightSendList(const ColorLightSendList&) = delete;
    ColorLightSendList& operator=(const ColorLightSendList&) = delete;

    // One frame of one or two parts, sent back to back.
    void add(const void* data, size_t length);
    void add(const void* head, size_t headLength, const void* body, size_t bodyLength);

    mmsghdr* messages() { return messageHeaders.data(); }
    size_t size() const { return messageHeaders.size(); }

private:
    struct Parts {
        iovec vectors[2];
    };
    std::deque<Parts> parts;  // a deque keeps each frame's parts in place as frames are added
    std::vector<mmsghdr> messageHeaders;
};

// Sends send lists on a non-blocking socket for the output thread, which
// must not wait long: a frame that is not out within 21 ms is cut short,
// and a run of such frames raises a warning.
class ColorLightSender {
public:
    // Sends up to `count` of `messages` on `fd` without blocking: how many
    // went out, or -1 with errno set.
    using SendFunction = std::function<int(int fd, mmsghdr* messages, unsigned int count)>;

    explicit ColorLightSender(SendFunction send = SendNow);

    // True when every frame of `list` went out.
    bool send(int fd, ColorLightSendList& list);

    // Frames cut short in a row.
    int slowFrames() const { return slow; }

private:
    static int SendNow(int fd, mmsghdr* messages, unsigned int count);
    void giveUp(int fd, size_t sent, size_t total, uint64_t elapsedMs, int error, int retries);

    SendFunction sendFunction;
    int slow = 0;
};
