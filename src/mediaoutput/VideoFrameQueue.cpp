/*
 * Linked list of decoded frames that hands pixels from one producer thread to one consumer without
 * a lock, using release stores and acquire loads on the links and on the shown frame.
 */
#include "mediaoutput/VideoFrameQueue.h"

VideoFrameQueue::~VideoFrameQueue() {
    while (first) {
        popFront();
    }
}

void VideoFrameQueue::append(int64_t timeMs, std::vector<uint8_t> pixels) {
    auto* frame = new VideoFrame{timeMs, std::move(pixels)};
    if (last) {
        last->next.store(frame, std::memory_order_release);
    } else {
        first = frame;
        shown.store(frame, std::memory_order_release);
    }
    last = frame;
    count++;
}

void VideoFrameQueue::popFront() {
    VideoFrame* gone = first;
    first = gone->next.load(std::memory_order_acquire);
    // The list is empty now, so shown must not keep pointing at the frame about to be deleted.
    if (!first) {
        last = nullptr;
        shown.store(nullptr, std::memory_order_release);
    }
    delete gone;
    count--;
}

void VideoFrameQueue::pruneShown() {
    VideoFrame* keep = shown.load(std::memory_order_acquire);
    while (first && first != keep) {
        popFront();
    }
}

void VideoFrameQueue::dropBefore(int64_t ms) {
    while (first && first->timeMs < ms) {
        popFront();
    }
    shown.store(first, std::memory_order_release);
}

const VideoFrame* VideoFrameQueue::advanceTo(int64_t ms) {
    VideoFrame* frame = shown.load(std::memory_order_acquire);
    if (!frame) {
        return nullptr;
    }
    // With frames at 0, 40 and 80 ms, a call for 50 returns the one at 40. The first frame is
    // returned even before it is due.
    for (VideoFrame* next = frame->next.load(std::memory_order_acquire); next && next->timeMs <= ms;
         next = frame->next.load(std::memory_order_acquire)) {
        frame = next;
    }
    shown.store(frame, std::memory_order_release);
    newestShown = frame->next.load(std::memory_order_acquire) == nullptr;
    return frame;
}
