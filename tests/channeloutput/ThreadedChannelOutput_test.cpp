// The sending thread of ThreadedChannelOutput: SendData returns at once
// with a copy handed over, the newest frame wins, and Close ends the thread.

#include "channeloutput/ThreadedChannelOutput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records each frame, then waits until the gate opens or the thread is
// being ended.
class GatedOutput : public ThreadedChannelOutput {
public:
    explicit GatedOutput(unsigned int channels) : ThreadedChannelOutput(0, channels) {}
    // The thread must end here: the mutex, the condition variable and the frames are destroyed
    // before the base destructor runs, and a test that fails early never reaches Close.
    ~GatedOutput() override { StopSendingThread(); }

    // Runs on the sending thread. The frame is recorded before the wait, so once waitForFrames(1)
    // returns true the first frame has been taken up and the thread is held at the gate.
    int RawSendData(unsigned char* channelData) override {
        std::unique_lock<std::mutex> guard(lock);
        frames.emplace_back(channelData, channelData + GetChannelCount());
        changed.notify_all();
        while (!open && !StopRequested()) {
            // A stop request does not notify this condition variable, so the wait is short and the
            // loop asks again. Waiting releases the lock, which lets the test open the gate.
            changed.wait_for(guard, 1ms);
        }
        stopSeen = StopRequested();
        return static_cast<int>(GetChannelCount());
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override {}

    void setOpen(bool value) {
        std::lock_guard<std::mutex> guard(lock);
        open = value;
        changed.notify_all();
    }
    // Also counts frames that came before the call; gives false after five seconds.
    bool waitForFrames(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return frames.size() >= count; });
    }
    std::vector<std::vector<unsigned char>> received() {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }
    bool sawStop() {
        std::lock_guard<std::mutex> guard(lock);
        return stopSeen;
    }

private:
    // Guards the gate, the stop flag and the frames, which both threads use.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool stopSeen = false;
    std::vector<std::vector<unsigned char>> frames;
};

TEST(ThreadedChannelOutput, SendDataHandsOverACopyAndTheNewestWaitingFrameWins) {
    GatedOutput output(4);
    ASSERT_EQ(output.Init(Json::Value()), 1);
    unsigned char frame[4] = {1, 2, 3, 4};
    EXPECT_EQ(output.SendData(frame), 4);
    // The first frame must be taken up before the next is handed over, or that one could replace
    // it.
    ASSERT_TRUE(output.waitForFrames(1));
    // The sending thread is held in RawSendData: these return at once.
    frame[0] = 10;
    EXPECT_EQ(output.SendData(frame), 4);
    frame[0] = 20;
    // Replaces the waiting frame that starts with 10, which is therefore never sent.
    EXPECT_EQ(output.SendData(frame), 4);
    frame[0] = 30;
    output.setOpen(true);
    // Close drops a frame that is still waiting, so the second must have arrived first.
    ASSERT_TRUE(output.waitForFrames(2));
    EXPECT_EQ(output.Close(), 1);
    const std::vector<std::vector<unsigned char>> expected = {{1, 2, 3, 4}, {20, 2, 3, 4}};
    EXPECT_EQ(output.received(), expected) << "each frame is the copy taken when it was handed over";

    output.SendData(frame);
    EXPECT_EQ(output.received().size(), 2u) << "no frame is sent after Close";
}

TEST(ThreadedChannelOutput, CloseEndsAThreadThatIsStillSending) {
    GatedOutput output(2);
    ASSERT_EQ(output.Init(Json::Value()), 1);
    unsigned char frame[2] = {5, 6};
    output.SendData(frame);
    ASSERT_TRUE(output.waitForFrames(1));
    // The gate stays shut, so this frame is left waiting and only the stop request can release the
    // first.
    output.SendData(frame);
    EXPECT_EQ(output.Close(), 1);
    EXPECT_TRUE(output.sawStop()) << "RawSendData learns that the thread is being ended";
    EXPECT_EQ(output.received().size(), 1u) << "the frame still waiting is not sent";
}

} // namespace
