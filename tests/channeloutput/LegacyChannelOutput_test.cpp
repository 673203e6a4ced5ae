#include "channeloutput/LegacyChannelOutput.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// A legacy function table that records every call it gets; its private data
// is a malloc'd block, so a block that is never released shows up as a leak
// under AddressSanitizer.
struct Recorder {
    std::vector<std::string> calls;
    void* openedData = nullptr;
    bool openSucceeds = true;
    int channels = 4;

    void record(void* privData, std::string call) {
        calls.push_back(privData == openedData ? std::move(call) : call + " (foreign private data)");
    }
};
Recorder recorder;

int isConfigured() { return 1; }
int openOutput(const char*, void** privData) {
    recorder.openedData = *privData = malloc(16);
    recorder.calls.push_back("open");
    return recorder.openSucceeds ? 1 : 0;
}
int maxChannels(void*) { return recorder.channels; }
int closeOutput(void* privData) {
    recorder.record(privData, "close");
    return 1;
}
int send(void* privData, const char* channelData, int count) {
    recorder.record(privData, "send " + std::string(channelData, count));
    return count;
}
int start(void* privData) {
    recorder.record(privData, "start");
    return 1;
}
int stop(void* privData) {
    recorder.record(privData, "stop");
    return 1;
}

const LegacyOutputFunctions WITH_START_STOP = {isConfigured, openOutput, maxChannels, closeOutput, send, start, stop};
const LegacyOutputFunctions WITHOUT_START_STOP = {isConfigured, openOutput, maxChannels, closeOutput, send, nullptr,
                                                  nullptr};

class LegacyChannelOutputTest : public ::testing::Test {
protected:
    void SetUp() override { recorder = Recorder(); }

    // The output's lifetime as the registry drives it.
    static void runOnce(LegacyChannelOutput& output, unsigned char* channelData) {
        output.StartingOutput();
        output.SendData(channelData + output.GetStartChannel());
        output.StoppingOutput();
        output.Close();
    }
};

TEST_F(LegacyChannelOutputTest, EveryOperationGetsThePrivateDataOpenMade) {
    unsigned char channels[] = "ABCDEFGH";
    auto output = LegacyChannelOutput::Open(WITH_START_STOP, 2);
    ASSERT_NE(output, nullptr);
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{2, 5}}));

    runOnce(*output, channels);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open", "start", "send CDEF", "stop", "close"}));
}

TEST_F(LegacyChannelOutputTest, StartAndStopMayBeMissingFromTheTable) {
    unsigned char channels[] = "ABCDEFGH";
    auto output = LegacyChannelOutput::Open(WITHOUT_START_STOP, 0);
    ASSERT_NE(output, nullptr);
    runOnce(*output, channels);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open", "send ABCD", "close"}));
}

TEST_F(LegacyChannelOutputTest, NegativeChannelCountBecomesZero) {
    recorder.channels = -5;
    auto output = LegacyChannelOutput::Open(WITH_START_STOP, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->GetChannelCount(), 0u);
}

// What a failed open allocated is released (the leak check fails otherwise).
TEST_F(LegacyChannelOutputTest, FailedOpenGivesNoOutputAndReleasesItsData) {
    recorder.openSucceeds = false;
    EXPECT_EQ(LegacyChannelOutput::Open(WITH_START_STOP, 0), nullptr);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"open"}));
    // Dropped, so that a block the output failed to release is unreachable
    // and reported as a leak.
    recorder.openedData = nullptr;
}

} // namespace
