#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// One decoded frame, already in the target's size and format (RGB24 rows).
struct VideoFrame {
    int64_t timeMs;
    std::vector<uint8_t> pixels;
    std::atomic<VideoFrame*> next{nullptr};
};

// The decoded frames of one media, oldest first. One producer (the decode
// thread, or the main thread before playback starts) appends at the tail and
// frees from the head; one consumer (the channel output thread) only moves
// the shown frame forward. The producer never frees the shown frame or any
// after it, and publishes a frame only once it is complete.
class VideoFrameQueue {
public:
    VideoFrameQueue() = default;
    ~VideoFrameQueue();
    VideoFrameQueue(const VideoFrameQueue&) = delete;
    VideoFrameQueue& operator=(const VideoFrameQueue&) = delete;

    // ---- producer ----
    void append(int64_t timeMs, std::vector<uint8_t> pixels);
    // Frees the frames before the shown one.
    void pruneShown();
    // Frees the frames due before `ms` (before playback starts).
    void dropBefore(int64_t ms);
    int size() const { return count; }

    // ---- consumer ----
    // Moves to the newest frame due at `ms` and returns it; null when no
    // frame has been decoded yet.
    const VideoFrame* advanceTo(int64_t ms);
    // The frame last shown was the newest one decoded. Any thread may ask.
    bool showingNewest() const { return newestShown.load(); }

private:
    void popFront();

    VideoFrame* first = nullptr;  // producer only
    VideoFrame* last = nullptr;   // producer only
    int count = 0;                // producer only
    std::atomic<VideoFrame*> shown{nullptr};
    std::atomic<bool> newestShown{false};
};
