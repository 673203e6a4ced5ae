#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/BBB48StringProgram.h"
#include "channeloutput/BBBPru.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/PixelString.h"

class PixelStringTester;

// Up to 48 pixel strings bit-banged from header pins by a PRU program built
// for the configuration (BBB48StringProgram.h). Each frame is interleaved
// byte by byte over the program's output slots (byte j of slot i of n at
// i + j * n) into a pair of buffers in the PRUs' DDR memory, copied into
// the PRUs' own memory when it changed, and handed over through a control
// block at the start of the PRU's data RAM:
//   word 0  physical address of the frame
//   word 1  bytes of the longest string (bit 15 set during a pixel count);
//           0xFFFF asks the program to stop
//   word 2  0xFFFF once the program has stopped
class BBB48StringOutput : public ChannelOutput {
public:
    // The ports of one PRU program and the buffers of its frames.
    struct FrameData {
        std::vector<int> outputs;  // per slot the index in `strings`, -1 for none
        uint8_t* previousBuffer = nullptr;
        uint8_t* currentBuffer = nullptr;
        int32_t frameLength = 0;
        int32_t longest = 0;
        bool copyToPru = true;
        int32_t lastLongest = 0;

        // The bytes each slot has in a frame.
        int32_t slotBytes() const;
    };

    BBB48StringOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBB48StringOutput() override;

    std::string GetOutputType() const override { return "BBB Pixel Strings"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle, int testType,
                         const Json::Value& config) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

private:
    bool loadPinConfig(const Json::Value& config, Json::Value& pinConfig);
    // The ports as the build sees them, with their pins configured; false
    // after a warning when a port with pixels has no pin on the cape.
    bool describePorts(const Json::Value& pinConfig, std::vector<StringProgramPort>& ports);
    bool buildPrograms(const StringProgram& program);
    bool StartPRU(bool both);
    // False after a warning when the DDR region cannot hold the buffers.
    bool placeBuffers();
    void StopPRU(bool wait);
    void prepData(FrameData& frame, unsigned char* channelData, PixelStringTester* tester);
    void sendData(FrameData& frame, uint8_t* control);
    bool hasSlots() const { return !mainFrame.outputs.empty() || !gpio0Frame.outputs.empty(); }

    std::string subType;
    FrameData gpio0Frame;
    FrameData mainFrame;
    std::vector<std::unique_ptr<PixelString>> strings;
    int32_t frameCount = 0;
    std::unique_ptr<BBBPru> pru1;
    std::unique_ptr<BBBPru> pru0;
    uint8_t* pru1Control = nullptr;
    uint8_t* pru0Control = nullptr;
    // Set by OverlayTestData and read by PrepData, both on the output thread.
    int32_t testCycle = -1;
    int32_t testType = 0;
    float testPercent = 0;
};
