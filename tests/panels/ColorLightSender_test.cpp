// The ColorLight sender over an injected send function: a link that takes
// only a few frames per call cuts a frame short after 21 ms, and the fourth
// such frame in a row raises a warning for 30 seconds.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "base/warnings.h"
#include "channeloutput/ColorLight-5a-75/ColorLightSender.h"
#include "support/CapturedLog.h"

namespace panels {
namespace {

// Runs the sender against a lambda that stands in for the socket: it is handed the unsent part of
// a 513-frame list and returns how many frames it took, or -1 with errno set. Each test keeps one
// sender across its send() calls, since the run of slow frames is counted there from call to call.
// Results are read from send(), slowFrames(), the log and the static warning list.
const char* const SLOW_WARNING = "Repeated frames taking more than 20ms to send to ColorLight";

// A full frame's list: a brightness frame and 512 rows.
class SenderTest : public ::testing::Test {
protected:
    SenderTest() {
        for (uint8_t& frame : frames) {
            list.add(&frame, 1);
        }
    }
    // The warning list outlives a test, so one left behind earlier would make warned() true here.
    void SetUp() override { WarningHolder::RemoveAllWarnings(); }
    void TearDown() override { WarningHolder::RemoveAllWarnings(); }

    static bool warned() {
        for (const VyrWarning& w : WarningHolder::GetWarnings()) {
            if (w.message() == SLOW_WARNING) {
                return true;
            }
        }
        return false;
    }

    std::vector<uint8_t> frames = std::vector<uint8_t>(513);
    ColorLightSendList list;
};

TEST_F(SenderTest, AFewFramesPerCallCutTheFrameShortAndWarnFromTheFourthInARow) {
    struct Call {
        size_t offset;  // of the first frame handed over
        int result;
    };
    std::vector<Call> calls;
    bool fast = false;
    ColorLightSender sender([&](int, mmsghdr* messages, unsigned int count) {
        int result = static_cast<int>(fast ? count : std::min(count, 3u));
        // Failed calls are pushed below as well and so count: calls 4, 8, 12 and so on return -1,
        // the others at most 3.
        if (!fast && calls.size() % 4 == 3) {
            errno = EAGAIN;  // now and then the queue is full
            result = -1;
        }
        calls.push_back({static_cast<size_t>(messages - list.messages()), result});
        return result;
    });
    CapturedLog log("warn;debug:General");

    for (int frame = 1; frame <= 3; frame++) {
        calls.clear();
        EXPECT_FALSE(sender.send(7, list));
        EXPECT_EQ(sender.slowFrames(), frame);
        EXPECT_FALSE(warned()) << "frame " << frame;
        size_t sent = 0;
        for (const Call& call : calls) {
            EXPECT_EQ(call.offset, sent) << "each call goes on where the last one stopped";
            // A failed call adds nothing, so the next must offer the same frame again: results 3,
            // 3, 3, -1, 3 belong to offsets 0, 3, 6, 9, 9.
            sent += call.result > 0 ? size_t(call.result) : 0;
        }
        EXPECT_LT(sent, list.size()) << "the rest of the frame is dropped";
        EXPECT_TRUE(log.contains("sendmmsg() failed for ColorLight output (Socket: 7   output count: " +
                                 std::to_string(sent) + "/513   time: "))
            << log.text();
    }

    EXPECT_FALSE(sender.send(7, list));
    EXPECT_EQ(sender.slowFrames(), 4);
    EXPECT_TRUE(warned());
    EXPECT_TRUE(log.contains(std::string("Warning raised for 30 s: ") + SLOW_WARNING)) << log.text();

    fast = true;
    EXPECT_TRUE(sender.send(7, list));
    EXPECT_EQ(sender.slowFrames(), 0) << "a whole frame ends the run";
}

TEST_F(SenderTest, AWholeFrameAfterThreeSlowOnesStartsTheCountAgain) {
    int slowLeft = 3;
    ColorLightSender sender([&](int, mmsghdr*, unsigned int count) {
        if (slowLeft > 0) {
            errno = EAGAIN;
            return -1;
        }
        return static_cast<int>(count);
    });
    for (int round = 0; round < 2; round++) {
        // The lambda reads slowLeft by reference: three sends fail outright, then at 0 the next
        // goes through whole. Two rounds make six slow frames, in runs of three.
        for (slowLeft = 3; slowLeft > 0; slowLeft--) {
            EXPECT_FALSE(sender.send(3, list));
        }
        EXPECT_TRUE(sender.send(3, list));
    }
    EXPECT_FALSE(warned()) << "never four slow frames in a row";
}

} // namespace
} // namespace panels
