#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channeloutput/BBBMatrixProgram.h"
#include "channeloutput/BBBPru.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ColorOrder.h"
#include "channeloutput/Matrix.h"
#include "channeloutput/PanelInterleaveHandler.h"
#include "channeloutput/PanelMatrix.h"

// Chains of HUB75 LED panels driven from the BeagleBone's GPIO banks by a
// PRU program built for the configuration (docs/led-panels.md). Each frame
// is laid out as bit planes of GPIO bank words in a ring of frame buffers in
// the PRUs' DDR memory, and handed over through a command block in the
// PRU's data RAM.
class BBBMatrix : public ChannelOutput {
public:
    BBBMatrix(unsigned int startChannel, unsigned int channelCount);
    ~BBBMatrix() override;

    std::string GetOutputType() const override { return "BBB Panels"; }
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
    // The pin configuration file, or empty after a warning.
    bool loadPinConfig(const Json::Value& config, Json::Value& pinConfig);
    bool buildProgram(const Json::Value& pinConfig);
    bool openPrus(bool singlePRU, int pruNumber);
    bool startPrus();
    bool waitForPWMPeriod();
    void stopPrus();
    void restorePins();
    void printStats();

    std::unique_ptr<BBBPru> pru;
    std::unique_ptr<BBBPru> pruCopy;
    volatile uint32_t* controlBlock = nullptr;
    std::unique_ptr<Matrix> matrix;
    std::unique_ptr<PanelMatrix> panelMatrix;
    std::unique_ptr<PanelInterleaveHandler> interleaveHandler;

    int64_t dataOffset = 0;
    int panelWidth = 32;
    int panelHeight = 16;
    int panelScan = 8;
    std::string panelInterleave;
    int outputCount = 0;
    int longestChain = 0;
    std::array<bool, 8> outputUsed{};
    int invertedData = 0;
    int brightness = 10;
    int colorDepth = 8;
    int rowAddressType = 0;
    bool outputByRow = false;
    bool outputBlankRow = false;
    VyrColorOrder colorOrder = kColorOrderRGB;
    int width = 0;
    int height = 0;
    int rows = 0;
    int rowSize = 0;

    MatrixProgram program;
    std::array<uint16_t, 256> gammaCurve{};
    // For each output and each combination of the six data bits of a pixel
    // pair (r1 g1 b1 r2 g2 b2, bit 0 = r1), the bits of the four bank words.
    std::vector<std::array<std::array<uint32_t, 4>, 64>> bankBits;
    // Each channel value's corrected bits spread out so that six values
    // shifted by 0 ... 5 and ORed give, in the 6 bits from 6 * b, the six
    // data bits of plane b: planes 0-5 in `low`, 6-11 in `high`.
    struct SpreadBits {
        uint64_t low;
        uint64_t high;
    };
    std::array<SpreadBits, 256> spread{};
    // Per output, its panels' indexes in the layout.
    std::vector<std::vector<int>> outputPanels;
    // A panel as PrepData reads it: the first channel of each pixel's node,
    // top row first, and where its colours lie within the node.
    struct ChainPanel {
        int output;
        std::vector<uint32_t> nodes;
        uint32_t colour[3];
    };
    // Per chain position, the panels there.
    std::vector<std::vector<ChainPanel>> chainPanels;
    // The interleave's column slot of each pixel (x, y) of a half, at
    // y * panelWidth + x, and the scan row of each row y.
    std::vector<int> slotOf;
    std::vector<int> scanRowOf;

    std::vector<uint32_t> frameData;
    size_t frameSize = 0;
    size_t planeRowWords = 0;
    size_t rowWords = 0;
    std::array<uint8_t*, 8> frameBuffers{};
    int currentBuffer = 0;
    int bufferCount = 0;
    int statsFrame = 0;
};
