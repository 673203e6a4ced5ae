#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

// One light of a virtual display.
struct VirtualDisplayPixel {
    int x = 0;
    int y = 0;
    unsigned int offset = 0;  // of its first channel, from the output's start channel
    int channels = 3;         // 1 to 4
    int colourCode = 0;       // see docs/virtual-display.md
    uint8_t r = 0;            // the fixed colour of code 11
    uint8_t g = 0;
    uint8_t b = 0;
};

// Base of the outputs that draw a picture of the display's lights. The
// lights come from a layout file in the media directory's config folder,
// named by the entry's "layoutFile" (docs/virtual-display.md); lights whose
// channels lie before the output's start or past the channel buffer are
// left out.
class VirtualDisplayBaseOutput : public ChannelOutput {
public:
    VirtualDisplayBaseOutput(unsigned int startChannel, unsigned int channelCount);

    // Reads "width", "height" and "layoutFile", then the common keys.
    int Init(Json::Value config) override;
    // Reads the lights from the layout file; 0 when it cannot be read.
    int InitializePixelMap();
    // One range, from the first channel of any light to the last.
    void GetRequiredChannelRanges(const std::function<void(int, int)>& callback) override;
    void DumpConfig() override;

protected:
    int width = 0;
    int height = 0;
    int bytesPerPixel = 3;
    int pixelSize = 2;  // a light's diameter in display pixels
    std::vector<uint8_t> displayBuffer;
    std::vector<VirtualDisplayPixel> pixels;

private:
    std::string layoutFile;
};
