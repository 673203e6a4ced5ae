#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ColorLight-5a-75/ColorLightFrames.h"
#include "channeloutput/ColorLight-5a-75/ColorLightSender.h"
#include "channeloutput/ColorOrder.h"
#include "channeloutput/Matrix.h"
#include "channeloutput/PanelMatrix.h"

// LED panel walls on ColorLight receiver cards, which hang on a dedicated
// Gigabit interface and take raw Ethernet frames (docs/led-panels.md). Each
// output pass maps the channels into the cards' rows and sends a brightness
// frame and the row frames at once; the display frame that shows them goes
// out at the start of the next pass.
class ColorLight5a75Output : public ChannelOutput {
public:
    ColorLight5a75Output(unsigned int startChannel, unsigned int channelCount);
    ~ColorLight5a75Output() override;

    std::string GetOutputType() const override { return "ColorLight Panels"; }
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
    bool buildLayout(Json::Value& config);
    // Whether the output may run on the interface's link; warns when not.
    bool checkLink();
    bool openSocket();
    void buildGammaCurve(const Json::Value& config);
    void buildRowMap();
    void buildSendLists(uint8_t brightnessLevel);

    int width = 0;
    int height = 0;
    std::string interfaceName = "eth1";
    int linkSpeed = 0;
    VyrColorOrder colorOrder = kColorOrderRGB;
    UniqueFd fd;
    int rowSize = 0;  // bytes of one row of the cards
    int panelWidth = 32;
    int panelHeight = 16;
    int rows = 0;
    int outputs = 1;
    int longestChain = 1;
    int invertedData = 0;
    bool legacyChainOrder = true;
    bool linkDownDisable = false;
    int firmwareVersion = 0;
    std::vector<ColorLightFrames::Receiver> receivers;

    std::unique_ptr<Matrix> matrix;
    std::unique_ptr<PanelMatrix> panelMatrix;
    std::array<uint8_t, 256> gammaCurve{};
    // The cards' rows, one after the other; bytes where no panel is stay 0.
    std::vector<uint8_t> rowData;
    // Pixels that lie in a line in the channels (a panel row runs along a
    // matrix row or column), copied as one run each: the red, green and
    // blue channel of its first pixel, and the channel step to the next.
    struct PixelRun {
        uint32_t destination;  // byte in rowData
        uint32_t red;
        uint32_t green;
        uint32_t blue;
        int32_t step;
        uint32_t pixels;
    };
    std::vector<PixelRun> runs;

    ColorLightFrames::BrightnessFrame brightnessFrame{};
    ColorLightFrames::DisplayFrame displayFrame{};
    std::vector<ColorLightFrames::RowHeader> rowHeaders;
    ColorLightSendList rowMessages;
    ColorLightSendList displayMessages;
    ColorLightSender sender;
};
