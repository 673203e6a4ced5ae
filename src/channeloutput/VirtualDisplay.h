#pragma once

#include <string>
#include <utility>
#include <vector>

#include "channeloutput/VirtualDisplayBaseOutput.h"

class PixelOverlayModel;

// Draws each light of the layout as a filled disc in its colour onto a
// pixel overlay model, normally a framebuffer model ("FB").
class VirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    ~VirtualDisplayOutput() override;

    int Init(Json::Value config) override;
    int SendData(unsigned char* channelData) override;
    int Close() override;

private:
    int findModel(Json::Value& config);

    std::string modelName;
    PixelOverlayModel* model = nullptr;    // the overlay manager's
    std::vector<std::pair<int, int>> disc;  // offsets a light covers, in drawing order
};
