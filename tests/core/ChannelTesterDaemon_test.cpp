// The channel tester in a running daemon: patterns started and stopped over
// real HTTP reach the recording test output frame by frame. The daemon
// serves its API on the fixed port, so it runs in a network namespace of
// its own, where no other daemon of the suite can hold that port.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/NetNamespace.h"
#include "http/HttpClient.h"
#include "support/DaemonProcess.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputEntry.h"
#include "support/TestOutputRecords.h"

namespace {

constexpr int API_PORT = 32322;
// The channels the channel patterns cover: ten pixels.
constexpr int PIXEL_CHANNELS = 30;
// An output that draws test patterns of its own, after a gap.
constexpr int OWN_FIRST = 100;
constexpr int OWN_CHANNELS = 16;

HttpReply Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return HttpRequest(method, LocalUrl(API_PORT, path), body);
}

// The checksum of step `step` of a red, green, blue chase over the pixel
// channels, worked out from what a chase is: pixel p shows colour
// (p - step) mod 3.
uint32_t RgbChaseChecksum(int step) {
    uint8_t channels[PIXEL_CHANNELS];
    for (int pixel = 0; pixel < PIXEL_CHANNELS / 3; pixel++) {
        const int colour = ((pixel - step) % 3 + 3) % 3;
        for (int component = 0; component < 3; component++) {
            channels[pixel * 3 + component] = component == colour ? 0xFF : 0x00;
        }
    }
    return TestOutputChecksum(channels, PIXEL_CHANNELS);
}

uint32_t BlankChecksum(uint32_t count) {
    std::vector<uint8_t> zeros(count, 0);
    return TestOutputChecksum(zeros.data(), count);
}

std::vector<TestOutputRecord> SentFrames(const std::string& recordFile, size_t from = 0) {
    std::vector<TestOutputRecord> sent;
    const std::vector<TestOutputRecord> records = ReadTestOutputRecords(recordFile);
    for (size_t i = from; i < records.size(); i++) {
        if (records[i].call == TestOutputCall::SendData) {
            sent.push_back(records[i]);
        }
    }
    return sent;
}

// Polls `done` for up to 20 s.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 400; i++) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string StatusName() {
    return ParseJson(Api("GET", "/vyrd/status").body)["status_name"].asString();
}

class ChannelTesterDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        media.write("settings", DaemonProcess::syncPortSetting());
        Json::Value own = TestOutputEntry(OWN_FIRST, OWN_CHANNELS, ownRecords);
        own["supportsTesting"] = true;
        Json::Value outputs;
        outputs["channelOutputs"].append(TestOutputEntry(0, PIXEL_CHANNELS, pixelRecords));
        outputs["channelOutputs"].append(own);
        media.write("config/co-other.json", SaveJsonToString(outputs));
    }

    TempMediaDir media;
    const std::string pixelRecords = media.file("pixels.bin");
    const std::string ownRecords = media.file("own.bin");
};

// In bridge mode nothing else blanks an idle daemon's outputs: the blank
// after the test is the tester's own.
class ChannelTesterInMode : public ChannelTesterDaemon, public ::testing::WithParamInterface<const char*> {};

TEST_P(ChannelTesterInMode, TestStartShowsThePatternUntilTestStopBlanks) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    DaemonProcess daemon(media);
    daemon.start({"-f", "-m", GetParam()});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();

    EXPECT_EQ(ParseJson(Api("GET", "/vyrd/testing").body),
              ParseJson(R"({"enabled": false, "supportedOutputTypes": ["TestOutput"]})"));
    const size_t before = ReadTestOutputRecords(pixelRecords).size();
    HttpReply started = Api("POST", "/command",
                            R"({"command": "Test Start", "args": ["100", "RGB Chase", "1-30", "FF000000FF000000FF"]})");
    ASSERT_EQ(started.code, 200) << started.body;
    EXPECT_EQ(started.body, "OK");
    EXPECT_EQ(StatusName(), "testing");

    // Each frame sent shows one step of the chase; the steps follow each
    // other in order, one per cycle.
    auto steps = [&] {
        std::vector<int> seen;
        for (const TestOutputRecord& frame : SentFrames(pixelRecords, before)) {
            int step = -1;
            for (int s = 0; s < 3; s++) {
                step = frame.checksum == RgbChaseChecksum(s) ? s : step;
            }
            // Frames sent before the first pattern frame may still be blank.
            if (step < 0 && seen.empty() && frame.checksum == BlankChecksum(PIXEL_CHANNELS)) {
                continue;
            }
            EXPECT_GE(step, 0) << "frame " << seen.size() << " shows no step of the chase";
            if (seen.empty() || seen.back() != step) {
                seen.push_back(step);
            }
        }
        return seen;
    };
    ASSERT_TRUE(WaitFor([&] { return steps().size() >= 6; })) << "steps seen: " << testing::PrintToString(steps());
    const std::vector<int> seen = steps();
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], (seen[i - 1] + 1) % 3) << testing::PrintToString(seen);
    }

    HttpReply stopped = Api("POST", "/command", R"({"command": "Test Stop", "args": []})");
    ASSERT_EQ(stopped.code, 200) << stopped.body;
    EXPECT_EQ(stopped.body, "OK");
    EXPECT_EQ(StatusName(), "idle");
    EXPECT_EQ(ParseJson(Api("GET", "/vyrd/testing").body)["enabled"], false);
    // The outputs end blank, and nothing of the pattern follows the blank.
    ASSERT_TRUE(WaitFor([&] {
        std::vector<TestOutputRecord> sent = SentFrames(pixelRecords);
        return !sent.empty() && sent.back().checksum == BlankChecksum(PIXEL_CHANNELS);
    }));
    const size_t afterStop = ReadTestOutputRecords(pixelRecords).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const TestOutputRecord& frame : SentFrames(pixelRecords, afterStop)) {
        EXPECT_EQ(frame.checksum, BlankChecksum(PIXEL_CHANNELS));
    }

    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ChannelTesterInMode, ::testing::Values("player", "bridge"));

TEST_F(ChannelTesterDaemon, OutputSpecificTestsReachTheOutputsThatDrawTheirOwn) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    DaemonProcess daemon(media);
    daemon.start({"-f"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();

    const size_t before = ReadTestOutputRecords(ownRecords).size();
    HttpReply started = Api("POST", "/vyrd/testing",
                            R"({"mode": "Output Specific", "cycleMS": 100, "outputTypes": ["TestOutput"],
                                "testType": 7})");
    ASSERT_EQ(started.code, 200) << started.body;
    EXPECT_EQ(ParseJson(started.body), ParseJson(R"({"enabled": true, "mode": "Output Specific", "cycleMS": 100,
        "outputTypes": ["TestOutput"], "testType": 7, "supportedOutputTypes": ["TestOutput"]})"));
    EXPECT_EQ(StatusName(), "testing");

    // The output draws the cycle number and the test type; the cycles count
    // up from the start of the test.
    auto cycles = [&] {
        std::vector<uint32_t> seen;
        for (const TestOutputRecord& frame : SentFrames(ownRecords, before)) {
            uint8_t expected[OWN_CHANNELS];
            for (uint32_t i = 0; i < OWN_CHANNELS; i++) {
                expected[i] = TestOutputPatternByte(i, frame.firstWord, 7);
            }
            if (frame.checksum != TestOutputChecksum(expected, OWN_CHANNELS)) {
                continue;  // a frame from before the start
            }
            if (seen.empty() || seen.back() != frame.firstWord) {
                seen.push_back(frame.firstWord);
            }
        }
        return seen;
    };
    ASSERT_TRUE(WaitFor([&] { return cycles().size() >= 4; })) << testing::PrintToString(cycles());
    const std::vector<uint32_t> seen = cycles();
    EXPECT_LE(seen.front(), 1u);
    for (size_t i = 1; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], seen[i - 1] + 1) << testing::PrintToString(seen);
    }
    // The channel patterns' output does not draw patterns of its own.
    for (const TestOutputRecord& frame : SentFrames(pixelRecords, 0)) {
        EXPECT_EQ(frame.checksum, BlankChecksum(PIXEL_CHANNELS));
    }

    HttpReply stopped = Api("POST", "/vyrd/testing", R"({"enabled": false})");
    EXPECT_EQ(stopped.code, 200);
    EXPECT_EQ(StatusName(), "idle");
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
