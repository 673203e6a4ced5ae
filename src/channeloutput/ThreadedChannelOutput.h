#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "channeloutput/ChannelOutput.h"

// An output that sends on a thread of its own, so that a device that takes
// its time never holds up the channel output thread. SendData copies the
// frame and returns; the sending thread hands the newest copy to
// RawSendData. A frame that arrives while RawSendData is still busy waits,
// and is replaced by a newer one: what goes out is always the latest frame.
//
// Init starts the thread and Close ends it. An output whose RawSendData uses
// something that its Close (or destructor) tears down ends the thread first
// with StopSendingThread.
class ThreadedChannelOutput : public ChannelOutput {
public:
    ThreadedChannelOutput(unsigned int startChannel, unsigned int channelCount);
    ~ThreadedChannelOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) final;

    // A frame of GetChannelCount() channels from the output's first channel,
    // on the sending thread. The result is the number of channels sent.
    virtual int RawSendData(unsigned char* channelData) = 0;

protected:
    // Ends the sending thread; RawSendData is not called again. Safe to call
    // more than once, and when the thread never started.
    void StopSendingThread();
    // For waits inside RawSendData: the thread is being ended.
    bool StopRequested() const { return stopRequested.load(std::memory_order_acquire); }
    // The time between frames handed over, averaged over the last few
    // (each counted as at least 1 ms and at most 1 s); it starts at 50 ms,
    // a common sequence step.
    std::chrono::microseconds FramePeriod() const {
        return std::chrono::microseconds(framePeriod.load(std::memory_order_relaxed));
    }

private:
    void run();

    std::mutex lock;
    std::condition_variable wake;
    // Under `lock`: the newest frame handed over and whether it is waiting.
    std::vector<unsigned char> pending;
    bool framePending = false;
    bool running = false;
    // The sending thread's own copy, swapped with `pending`.
    std::vector<unsigned char> sending;
    std::atomic<bool> stopRequested{false};
    std::atomic<int64_t> framePeriod{50000};
    // Read and written by the caller of SendData only.
    std::chrono::steady_clock::time_point lastHandOver;
    std::thread thread;
};
