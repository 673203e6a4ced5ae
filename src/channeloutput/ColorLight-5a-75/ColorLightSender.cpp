/*
 * Offers a prepared list of frames to the kernel and keeps offering the unsent rest until all of
 * it is out or the time is used up. A list holds only headers and pointers, so it can be sent
 * again after the bytes behind it change. The sender counts the lists given up in a row: a
 * complete send clears the count.
 */
#include "channeloutput/ColorLight-5a-75/ColorLightSender.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/timeutil.h"
#include "base/warnings.h"

namespace {

// What a frame may spend on retries before the rest of it is dropped.
constexpr uint64_t GIVE_UP_MS = 21;
constexpr auto RETRY_PAUSE = std::chrono::microseconds(500);
// Slow frames in a row before the user is told; a single one is noise.
constexpr int SLOW_FRAMES_WARNED = 3;
constexpr int WARNING_SECONDS = 30;
const char* const SLOW_WARNING = "Repeated frames taking more than 20ms to send to ColorLight";

} // namespace

// The header points into the deque element, which stays put as frames are added. The header vector
// itself may move, so a pointer from messages() is good only until the next add.
void ColorLightSendList::add(const void* data, size_t length) {
    Parts& frame = parts.emplace_back();
    frame.vectors[0] = {const_cast<void*>(data), length};
    mmsghdr& header = messageHeaders.emplace_back();
    header = {};
    header.msg_hdr.msg_iov = frame.vectors;
    header.msg_hdr.msg_iovlen = 1;
}

void ColorLightSendList::add(const void* head, size_t headLength, const void* body, size_t bodyLength) {
    add(head, headLength);
    // The header already points at the array of two vectors, so filling the second and raising the
    // count is enough.
    parts.back().vectors[1] = {const_cast<void*>(body), bodyLength};
    messageHeaders.back().msg_hdr.msg_iovlen = 2;
}

ColorLightSender::ColorLightSender(SendFunction send) : sendFunction(std::move(send)) {}

int ColorLightSender::SendNow(int fd, mmsghdr* messages, unsigned int count) {
    return sendmmsg(fd, messages, count, MSG_DONTWAIT);
}

bool ColorLightSender::send(int fd, ColorLightSendList& list) {
    const uint64_t start = GetTimeMS();
    const size_t total = list.size();
    if (total == 0) {
        return true;
    }
    int result = sendFunction(fd, list.messages(), static_cast<unsigned int>(total));
    int error = result < 0 ? errno : 0;
    size_t sent = result > 0 ? static_cast<size_t>(result) : 0;
    for (int retries = 0; sent < total; retries++) {
        // A call may take only part of the list, so the next one starts at the first unsent
        // header: with 4 of 10 frames out, it offers the 6 from index 4.
        result = sendFunction(fd, list.messages() + sent, static_cast<unsigned int>(total - sent));
        if (result > 0) {
            sent += static_cast<size_t>(result);
        } else {
            error = result < 0 ? errno : 0;
        }
        if (sent == total) {
            break;
        }
        const uint64_t elapsed = GetTimeMS() - start;
        if (elapsed > GIVE_UP_MS) {
            giveUp(fd, sent, total, elapsed, error, retries);
            return false;
        }
        std::this_thread::sleep_for(RETRY_PAUSE);  // sleep_for resumes after a signal
    }
    slow = 0;
    return true;
}

void ColorLightSender::giveUp(int fd, size_t sent, size_t total, uint64_t elapsedMs, int error, int retries) {
    LogWarn(Loggers::ChannelOut,
            "sendmmsg() failed for ColorLight output (Socket: %d   output count: %d/%d   time: %dms) with error: %d   "
            "%s, errorcount: %d\n",
            fd, static_cast<int>(sent), static_cast<int>(total), static_cast<int>(elapsedMs), error, strerror(error),
            retries);
    slow++;
    // With a limit of 3, the fourth list given up in a row is the first to raise the warning.
    if (slow > SLOW_FRAMES_WARNED) {
        LogWarn(Loggers::ChannelOut, "%s\n", SLOW_WARNING);
        WarningHolder::AddWarningTimeout(SLOW_WARNING, WARNING_SECONDS);
    }
}
