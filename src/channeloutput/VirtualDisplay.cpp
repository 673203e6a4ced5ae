#include "channeloutput/VirtualDisplay.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "channeloutput/ColorOrder.h"
#include "channeloutput/Plugin.h"
#include "overlays/OutputOverlayModel.h"
#include "overlays/PixelOverlayManager.h"

namespace {

// Larger discs are no picture of a light; the limit also bounds the disc's table.
constexpr int MAX_PIXEL_SIZE = 255;

// Colour codes 0 to 5: the orders of a light's three channels.
const VyrColorOrder CODE_ORDERS[6] = {kColorOrderRGB, kColorOrderRBG, kColorOrderGRB,
                                      kColorOrderGBR, kColorOrderBRG, kColorOrderBGR};

// The colour of a light this frame; `r`, `g`, `b` keep the previous light's
// colour for a combination of channels and code that names none.
void LightColour(const VirtualDisplayPixel& light, const uint8_t* channels, int& r, int& g, int& b) {
    if (light.colourCode == 11) {
        r = light.r;
        g = light.g;
        b = light.b;
        return;
    }
    if (light.channels == 4 && channels[3] != 0) {
        r = g = b = channels[3];
        return;
    }
    if ((light.channels == 3 || light.channels == 4) && light.colourCode <= 5) {
        const ColorOffsets at = ColorOrderOffsets(CODE_ORDERS[light.colourCode]);
        r = channels[at.red];
        g = channels[at.green];
        b = channels[at.blue];
        return;
    }
    if (light.channels != 1) {
        return;
    }
    const int value = channels[0];
    switch (light.colourCode) {
    case 7: r = value, g = 0, b = 0; break;
    case 8: r = g = b = value; break;
    case 9: r = 0, g = 0, b = value; break;
    case 10: r = 0, g = value, b = 0; break;
    default: break;
    }
}

} // namespace

VirtualDisplayOutput::VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount) :
    VirtualDisplayBaseOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "VirtualDisplayOutput::VirtualDisplayOutput(%u, %u)\n", startChannel,
             channelCount);
}

VirtualDisplayOutput::~VirtualDisplayOutput() {
    LogDebug(Loggers::ChannelOut, "VirtualDisplayOutput::~VirtualDisplayOutput()\n");
    VirtualDisplayOutput::Close();
}

int VirtualDisplayOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "VirtualDisplayOutput::Init()\n");
    try {
        if (!findModel(config)) {
            return 0;
        }
    } catch (const JsonTypeError& e) {
        LogErr(Loggers::ChannelOut, "Virtual display setting %s\n", e.what());
        return 0;
    }
    if (pixelSize > MAX_PIXEL_SIZE) {
        LogErr(Loggers::ChannelOut, "Virtual display pixel size %d is larger than %d\n", pixelSize, MAX_PIXEL_SIZE);
        return 0;
    }
    if (!VirtualDisplayBaseOutput::Init(config)) {
        return 0;
    }
    // The model reads width x height x 3 bytes from it, whatever a pixel takes here.
    displayBuffer.assign(static_cast<size_t>(width) * height * std::max(bytesPerPixel, 3), 0);
    if (!InitializePixelMap()) {
        return 0;
    }
    const int radius = pixelSize > 1 ? pixelSize / 2 : 1;
    disc.clear();
    for (int dx = -radius; dx < radius; dx++) {
        for (int dy = -radius; dy < radius; dy++) {
            if (dx * dx + dy * dy <= radius * radius) {
                disc.emplace_back(dx, dy);
            }
        }
    }
    model->setData(displayBuffer.data());
    if (model->getState() == PixelOverlayState::Disabled) {
        model->doOverlay(displayBuffer.data());
    }
    return 1;
}

// Finds the model (making the framebuffer model of the legacy form), reads
// the pixel size and writes the model's size into the entry; 0 when there is
// no model this output can use.
int VirtualDisplayOutput::findModel(Json::Value& config) {
    for (const char* key : {"ModelName", "modelName"}) {
        if (config.isMember(key)) {
            modelName = jsonString(config, key, "");
        }
    }
    for (const char* key : {"PixelSize", "pixelSize"}) {
        if (config.isMember(key)) {
            pixelSize = jsonInt(config, key, pixelSize);
        }
    }
    if (modelName.empty()) {
        Json::Value extra;
        extra["PixelSize"] = 1;
        modelName = LegacyFrameBufferModel(config, extra);
        if (modelName.empty()) {
            LogErr(Loggers::ChannelOut, "Empty Pixel Overlay Model name\n");
            return 0;
        }
    }
    model = PixelOverlayManager::INSTANCE.getModel(modelName);
    // The model is drawn over the display buffer and the overlay buffer,
    // both width x height x 3 bytes at least; no byte beyond them may change.
    if (model && !OverlayFitsBuffer(*model, static_cast<int64_t>(model->getWidth()) * model->getHeight() * 3,
                                    "the display's picture")) {
        model = nullptr;
    }
    if (!model) {
        LogErr(Loggers::ChannelOut, "Invalid Pixel Overlay Model: '%s'\n", escapeForLog(modelName).c_str());
        return 0;
    }
    config["width"] = model->getWidth();
    config["height"] = model->getHeight();
    return 1;
}

int VirtualDisplayOutput::SendData(unsigned char* channelData) {
    LogExcess(Loggers::ChannelOut, "VirtualDisplayOutput::SendData(%p)\n", channelData);
    int r = 0;
    int g = 0;
    int b = 0;
    for (const VirtualDisplayPixel& light : pixels) {
        LightColour(light, channelData + light.offset, r, g, b);
        for (const auto& [dx, dy] : disc) {
            const int x = light.x + dx;
            const int y = light.y + dy;
            if (x >= 0 && y >= 0 && x < width && y < height) {
                model->setPixelValue(x, y, r, g, b);
            }
        }
    }
    model->setBufferIsDirty(true);
    if (model->getState() == PixelOverlayState::Disabled) {
        model->doOverlay(model->getOverlayBuffer());
    }
    return static_cast<int>(channelCount);
}

int VirtualDisplayOutput::Close() {
    LogDebug(Loggers::ChannelOut, "VirtualDisplayOutput::Close()\n");
    displayBuffer = {};
    return VirtualDisplayBaseOutput::Close();
}

extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<VirtualDisplayOutput>("VirtualDisplay");
}
