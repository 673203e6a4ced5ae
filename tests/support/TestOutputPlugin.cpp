// The recording output that tests and measurement tools load by the type
// "TestOutput". It writes one TestOutputRecord per call the engine makes on
// it to the file named by its "recordFile" setting. "failInit" makes Init
// refuse the configuration and "throwInit" makes it throw, so that the
// loader's failure paths can be driven from a configuration file.
// "supportsTesting" makes it draw test patterns of its own: the cycle number
// in its first four channels (little-endian) and the test type's low byte
// in every further channel (TestOutputPatternByte). "ports" lists the pin
// configurations of the output ports it stands for, each with the
// "pixelCount" it drives, and registers them as pixel strings do.
// "closeBlocksMs" holds Close up for that long after its record, like
// hardware that does not let go, so that a hung shut-down can be driven.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "channeloutput/Plugin.h"
#include "base/json.h"
#include "base/log.h"
#include "OutputMonitor.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"
#include "support/RecordFile.h"
#include "support/TestOutputRecords.h"

// Outside the anonymous namespace so that the run-time class name, which the
// base reports as the output type, is plain "TestOutput".
class TestOutput : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;

    int Init(Json::Value config) override {
        if (jsonBool(config, "throwInit", false)) {
            throw std::runtime_error("asked to throw");
        }
        if (jsonBool(config, "failInit", false)) {
            return 0;
        }
        supportsTesting = jsonBool(config, "supportsTesting", false);
        closeBlocksMs = jsonInt(config, "closeBlocksMs", 0);
        const std::string path = jsonString(config, "recordFile", "");
        if (path.empty()) {
            LogErr(Loggers::ChannelOut, "TestOutput needs a \"recordFile\" to record into\n");
            return 0;
        }
        if (!recordFile.open(path)) {
            LogErr(Loggers::ChannelOut, "TestOutput could not open its record file %s: %s\n", path.c_str(),
                   strerror(errno));
            return 0;
        }
        registerPorts(config["ports"]);
        return ChannelOutput::Init(config);
    }

    int Close() override {
        for (int port = 0; port < portCount; port++) {
            OutputMonitor::INSTANCE.RemovePortConfiguration(port, Json::Value());
            CurrentBasedPixelCountPixelStringTester::INSTANCE.setPortPixels(port, 0, 0);
        }
        record(TestOutputCall::Close, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(closeBlocksMs));
        recordFile.close();
        return ChannelOutput::Close();
    }

    void PrepData(unsigned char* channelData) override {
        record(TestOutputCall::PrepData, channelData + startChannel);
    }

    int SendData(unsigned char* channelData) override {
        record(TestOutputCall::SendData, channelData);
        return channelCount;
    }

    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override {
        callback(startChannel, startChannel + channelCount - 1);
    }

    void StartingOutput() override { record(TestOutputCall::StartingOutput, nullptr); }
    void StoppingOutput() override { record(TestOutputCall::StoppingOutput, nullptr); }

    bool SupportsTesting() const override { return supportsTesting; }
    void OverlayTestData(unsigned char* channelData, int cycleNum, float, int testType, const Json::Value&) override {
        unsigned char* channels = channelData + startChannel;
        for (uint32_t i = 0; i < channelCount; ++i) {
            channels[i] = TestOutputPatternByte(i, static_cast<uint32_t>(cycleNum), testType);
        }
    }

private:
    void registerPorts(const Json::Value& ports) {
        uint32_t channel = startChannel;
        for (const Json::Value& port : ports) {
            const int pixels = jsonInt(port, "pixelCount", 0);
            OutputMonitor::INSTANCE.AddPortConfiguration(portCount, port, true);
            CurrentBasedPixelCountPixelStringTester::INSTANCE.setPortPixels(portCount, channel, pixels);
            channel += uint32_t(pixels) * 3;
            portCount++;
        }
    }

    // `channels` is the output's first channel, or null for calls that carry
    // no channel data.
    void record(TestOutputCall call, const unsigned char* channels) {
        TestOutputRecord entry{};
        entry.monotonicNs = MonotonicNs();
        entry.call = call;
        entry.startChannel = startChannel;
        entry.channelCount = channelCount;
        if (channels) {
            entry.firstWord = TestOutputFirstWord(channels, channelCount);
            entry.checksum = TestOutputChecksum(channels, channelCount);
        }
        recordFile.append(&entry, sizeof(entry));
    }

    RecordFile recordFile{"TestOutput"};
    bool supportsTesting = false;
    int portCount = 0;
    int closeBlocksMs = 0;
};

extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<TestOutput>("TestOutput");
}
