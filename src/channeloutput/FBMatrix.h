#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

class PixelOverlayModel;

// Shows a block of width x height x 3 channels, row by row, as an RGB
// picture on a pixel overlay model, normally a framebuffer model ("FB").
class FBMatrixOutput : public ChannelOutput {
public:
    FBMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    ~FBMatrixOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override;
    void DumpConfig() override;

private:
    int findModel(const Json::Value& config);
    void addAutomaticModel(const Json::Value& config) const;

    std::string modelName;
    PixelOverlayModel* model = nullptr;  // the overlay manager's
    std::vector<uint8_t> buffer;         // one frame in the model's pixel order
    int width = 0;
    int height = 0;
    int invert = 0;
};
