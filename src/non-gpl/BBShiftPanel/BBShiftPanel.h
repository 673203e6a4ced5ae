#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ShiftPanelControl.h"
#include "ShiftPanelFrames.h"
#include "channeloutput/BBBPru.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/FrameTaskPool.h"
#include "channeloutput/Matrix.h"
#include "channeloutput/PanelMatrix.h"

// Up to eight chains of LED panels, one on each bit lane of the data bytes
// that prebuilt programs on PRU 1 (and PRU 0) clock out: plain panels, sent
// as bit planes with a table of on-times, and panels with PWM driver chips
// ("panelRowAddressType" 51), whose registers are loaded once and which
// then take 16-bit grey values (docs/led-panels.md). Frames are prepared by
// the output thread together with a pool of worker threads.
class BBShiftPanelOutput : public ChannelOutput {
public:
    BBShiftPanelOutput(unsigned int startChannel, unsigned int channelCount);
    ~BBShiftPanelOutput() override;

    std::string GetOutputType() const override { return "VA64 Panels"; }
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
    bool isPWMPanel() const;
    bool readPinConfig(const Json::Value& config);
    bool openPrus();
    bool carveFrameBuffers();
    bool startPrus();
    void stopPrus(bool wait);
    void setPins(const char* const* pins, size_t count, const char* mode);
    void writeBrightnessTable();
    bool loadPWMRegisters();
    // PWM panels: waits up to 50 ms for the PRU to finish its last command.
    bool waitForCommandDone();
    // Counts a frame the PRU did not take; warns on the first.
    void skipFrame(const char* step);
    uint32_t physicalAddress(const uint8_t* buffer) const;

    uint16_t load16(size_t byte) const;
    void store8(size_t byte, uint8_t value);
    void store16(size_t byte, uint16_t value);
    void store32(size_t byte, uint32_t value);

    std::unique_ptr<BBBPru> pru;
    std::unique_ptr<BBBPru> pru0;
    uint8_t* controlBlock = nullptr;
    std::unique_ptr<Matrix> matrix;
    std::unique_ptr<PanelMatrix> panelMatrix;

    std::string configName;
    int panelWidth = 32;
    int panelHeight = 16;
    int panelScan = 8;
    int panelRowAddressType = 0;
    int longestChain = 0;
    int invertedData = 0;
    int brightness = 10;
    int colorDepth = 12;
    int width = 0;
    int height = 0;
    bool outputByRow = false;
    bool outputBlankRow = false;
    bool singlePRU = false;
    std::array<uint8_t, ShiftPanelFrames::LANES> outputLanes{0, 1, 2, 3, 4, 5, 6, 7};

    std::array<uint8_t*, 4> frameBuffers{};
    uint8_t currentBuffer = 0;
    // PWM panels: whether the frame PrepData made was handed to the PRU.
    bool frameTaken = false;
    uint64_t skippedFrames = 0;

    std::unique_ptr<ShiftPanelFrames> frames;
    // Last, so that it goes first: its workers are gone before the frames.
    FrameTaskPool pool;
};
