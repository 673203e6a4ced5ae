// The pixel-string test output that tests load by the type "TestStrings".
// Each element of its "outputs" is a port configuration as the string
// outputs read it (smart receivers included), with an optional
// "pinConfig" object that registers the port with the port registry. It
// names the automatic overlay models of its ports and, for every frame it
// prepares, writes each port's output bytes to its "recordFile"
// (TestStringsRecords.h).

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PixelString.h"
#include "channeloutput/Plugin.h"
#include "support/RecordFile.h"
#include "support/TestOutputRecords.h"
#include "support/TestStringsRecords.h"

// Outside the anonymous namespace so that the output type is plain
// "TestStrings".
class TestStrings : public ChannelOutput {
public:
    using ChannelOutput::ChannelOutput;

    int Init(Json::Value config) override {
        const std::string path = jsonString(config, "recordFile", "");
        if (path.empty() || !recordFile.open(path)) {
            LogErr(Loggers::ChannelOut, "TestStrings needs a \"recordFile\" it can write: \"%s\": %s\n", path.c_str(),
                   path.empty() ? "none given" : strerror(errno));
            return 0;
        }
        for (const Json::Value& portConfig : config["outputs"]) {
            auto port = std::make_unique<PixelString>(true);
            const Json::Value& pins = portConfig["pinConfig"];
            if (!port->Init(portConfig, pins.isObject() ? &pins : nullptr)) {
                ports.clear();
                return 0;
            }
            ports.push_back(std::move(port));
        }
        std::vector<PixelString*> strings;
        for (const auto& port : ports) {
            strings.push_back(port.get());
            records.emplace_back(sizeof(TestStringsRecordHeader) + size_t(port->outputChannels));
        }
        PixelString::AutoCreateOverlayModels(strings);
        return ChannelOutput::Init(config);
    }

    void PrepData(unsigned char* channelData) override {
        const uint8_t* channels = channelData + startChannel;
        TestStringsRecordHeader header{};
        header.monotonicNs = MonotonicNs();
        header.firstWord = TestOutputFirstWord(channels, channelCount);
        header.checksum = TestOutputChecksum(channels, channelCount);
        for (size_t i = 0; i < ports.size(); i++) {
            PixelString& port = *ports[i];
            std::vector<uint8_t>& record = records[i];
            header.port = uint32_t(port.portNumber);
            header.byteCount = uint32_t(port.outputChannels);
            std::memcpy(record.data(), &header, sizeof(header));
            std::memcpy(record.data() + sizeof(header), port.prepareOutput(channelData), header.byteCount);
            recordFile.append(record.data(), record.size());
        }
    }

    int SendData(unsigned char*) override { return channelCount; }

    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override {
        callback(startChannel, startChannel + channelCount - 1);
    }

private:
    RecordFile recordFile{"TestStrings"};
    std::vector<std::unique_ptr<PixelString>> ports;
    std::vector<std::vector<uint8_t>> records;  // one per port, made once
};

extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<TestStrings>("TestStrings");
}
