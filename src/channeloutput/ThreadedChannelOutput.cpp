/*
 * Passes frames between two threads through two equally sized buffers. SendData copies into one
 * under the lock and signals; the sending thread swaps them under the lock, then sends with it
 * released, so a caller waits at most for a swap, not for the device. Frames handed over while the
 * thread is not running are dropped but still reported as fully taken.
 */
#include "channeloutput/ThreadedChannelOutput.h"

#include <algorithm>
#include <cstring>

#include "base/process.h"

namespace {

constexpr int64_t SHORTEST_PERIOD_US = 1000;
constexpr int64_t LONGEST_PERIOD_US = 1000000;

} // namespace

ThreadedChannelOutput::ThreadedChannelOutput(unsigned int startChannel, unsigned int channelCount)
    : ChannelOutput(startChannel, channelCount) {}

ThreadedChannelOutput::~ThreadedChannelOutput() { StopSendingThread(); }

int ThreadedChannelOutput::Init(Json::Value config) {
    const int result = ChannelOutput::Init(config);
    // Both buffers are sized before the thread starts, so swapping keeps the length that SendData
    // copies.
    pending.assign(channelCount, 0);
    sending.assign(channelCount, 0);
    stopRequested = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        framePending = false;
        running = true;
    }
    thread = std::thread([this] { run(); });
    return result;
}

int ThreadedChannelOutput::Close() {
    StopSendingThread();
    return ChannelOutput::Close();
}

int ThreadedChannelOutput::SendData(unsigned char* channelData) {
    const auto now = std::chrono::steady_clock::now();
    if (lastHandOver != std::chrono::steady_clock::time_point{}) {
        // A running average: one frame forced out early, or a pause, hardly
        // moves it.
        const int64_t interval = std::clamp(
            int64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - lastHandOver).count()),
            SHORTEST_PERIOD_US, LONGEST_PERIOD_US);
        // The old average weighs 7/8: from 50000, an interval of 25000 gives (350000 + 25000) / 8
        // = 46875.
        framePeriod.store((framePeriod.load(std::memory_order_relaxed) * 7 + interval) / 8, std::memory_order_relaxed);
    }
    lastHandOver = now;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running) {
            return static_cast<int>(channelCount);
        }
        memcpy(pending.data(), channelData, pending.size());
        framePending = true;
    }
    wake.notify_one();
    return static_cast<int>(channelCount);
}

void ThreadedChannelOutput::run() {
    SetThreadName("VYR-" + GetOutputType());
    std::unique_lock<std::mutex> guard(lock);
    while (true) {
        wake.wait(guard, [this] { return framePending || !running; });
        // Checked before the frame, so a stop discards one still waiting.
        if (!running) {
            return;
        }
        std::swap(pending, sending);
        framePending = false;
        guard.unlock();
        RawSendData(sending.data());
        guard.lock();
    }
}

void ThreadedChannelOutput::StopSendingThread() {
    if (!thread.joinable()) {
        return;
    }
    // Set before the join, which waits for a RawSendData in progress, so that its waits can end
    // early.
    stopRequested.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(lock);
        // Changed under the lock so that the thread cannot miss the wake-up between testing its
        // condition and sleeping.
        running = false;
    }
    wake.notify_one();
    thread.join();
}
