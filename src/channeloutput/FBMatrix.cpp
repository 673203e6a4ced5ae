/*
 * Copies a block of channels into a picture buffer, flipping it top to bottom if asked, and hands
 * the picture to a pixel overlay model. Init must succeed before any frame is processed, since it
 * finds the model, takes the picture size from it and sizes the buffer. For each frame PrepData
 * fills the buffer from the channel data, then SendData passes it on. The channel count given to
 * the constructor is replaced by the one the model's size calls for.
 */
#include "channeloutput/FBMatrix.h"

#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/Plugin.h"
#include "overlays/OutputOverlayModel.h"
#include "overlays/PixelOverlayManager.h"

FBMatrixOutput::FBMatrixOutput(unsigned int startChannel, unsigned int channelCount) :
    ChannelOutput(startChannel, channelCount) {
    LogDebug(Loggers::ChannelOut, "FBMatrixOutput::FBMatrixOutput(%u, %u)\n", startChannel, channelCount);
}

FBMatrixOutput::~FBMatrixOutput() { LogDebug(Loggers::ChannelOut, "FBMatrixOutput::~FBMatrixOutput()\n"); }

int FBMatrixOutput::Init(Json::Value config) {
    LogDebug(Loggers::ChannelOut, "FBMatrixOutput::Init()\n");
    try {
        // findModel has already issued the warning when it returns 0. It has to run before the
        // buffer is sized and the automatic model is added, as both use the channel count and size
        // it sets.
        if (!findModel(config)) {
            return 0;
        }
        invert = jsonInt(config, "invert", 0);
    } catch (const JsonTypeError& e) {
        return refuse(std::string("FBMatrix output setting ") + e.what(), std::string("VirtualMatrix: ") + e.what());
    }
    buffer.assign(channelCount, 0);
    addAutomaticModel(config);
    return ChannelOutput::Init(config);
}

// Finds the model (making the framebuffer model of the legacy form) and
// takes its size; 0 after a warning when there is none this output can use.
int FBMatrixOutput::findModel(const Json::Value& config) {
    if (config.isMember("modelName")) {
        modelName = jsonString(config, "modelName", "");
    }
    // Reached both when the setting is absent and when it is present but empty, so either way the
    // legacy form gets its chance.
    if (modelName.empty()) {
        modelName = LegacyFrameBufferModel(config, Json::Value(Json::objectValue));
        if (modelName.empty()) {
            return refuse("Empty Pixel Overlay Model name", "VirtualMatrix: Empty Pixel Overlay Model name");
        }
    }
    const std::string invalid = "VirtualMatrix: Invalid Pixel Overlay Model: " + modelName;
    model = PixelOverlayManager::INSTANCE.getModel(modelName);
    if (!model) {
        return refuse("Invalid Pixel Overlay Model: '" + escapeForLog(modelName) + "'", invalid);
    }
    width = model->getWidth();
    height = model->getHeight();
    // Three channels per pixel, so a model of 64 x 32 pixels needs 6144 channels, whatever count
    // the output was configured with.
    channelCount = static_cast<unsigned int>(width * height * 3);
    // The model is drawn over this output's channels; no byte beyond them
    // may change.
    if (!OverlayFitsBuffer(*model, channelCount, "the " + std::to_string(channelCount) + " channels of this output")) {
        // Cleared on refusal so that this output keeps no pointer to a model it must not draw on.
        model = nullptr;
        return refuse("Invalid Pixel Overlay Model: '" + escapeForLog(modelName) + "'", invalid);
    }
    // Added in 64 bits, because a 32-bit sum could wrap around and look small. A sum equal to the
    // limit is allowed: startChannel counts from 0, so the last channel used is one below the sum.
    if (static_cast<uint64_t>(startChannel) + channelCount > VYRD_MAX_CHANNELS) {
        model = nullptr;
        return refuse("FBMatrix: model '" + escapeForLog(modelName) + "' of " + std::to_string(width) + " x " +
                          std::to_string(height) + " pixels needs channels " + std::to_string(startChannel + 1) +
                          " to " + std::to_string(static_cast<uint64_t>(startChannel) + channelCount) +
                          ", past the last channel " + std::to_string(VYRD_MAX_CHANNELS) +
                          "; start the output earlier or use a smaller model",
                      invalid);
    }
    return 1;
}

// Registers a second overlay model that covers this output's own channels, if the manager is set
// to create such models. It takes the output's description as its name, or "VirtualMatrix" without
// one.
void FBMatrixOutput::addAutomaticModel(const Json::Value& config) const {
    if (!PixelOverlayManager::INSTANCE.autoCreateModels) {
        return;
    }
    const std::string base = config.isMember("description") ? jsonString(config, "description", "") : "VirtualMatrix";
    std::string name = base;
    // Tries numbered names until one is free: if "VirtualMatrix" and "VirtualMatrix-1" exist, the
    // new model becomes "VirtualMatrix-2".
    for (int n = 1; PixelOverlayManager::INSTANCE.getModel(name); n++) {
        name = base + "-" + std::to_string(n);
    }
    PixelOverlayManager::INSTANCE.addAutoOverlayModel(name, startChannel, channelCount, 3, "H", "TL",
                                                      static_cast<unsigned>(height), 1);
}

int FBMatrixOutput::Close() {
    LogDebug(Loggers::ChannelOut, "FBMatrixOutput::Close()\n");
    return ChannelOutput::Close();
}

void FBMatrixOutput::PrepData(unsigned char* channelData) {
    const size_t row = static_cast<size_t>(width) * 3;
    const unsigned char* source = channelData + startChannel;
    for (int y = 0; y < height; y++, source += row) {
        // Source rows are read in order and only the destination changes: with a height of 32 and
        // invert set, row 0 lands in row 31 and row 31 in row 0.
        const int target = invert ? height - 1 - y : y;
        memcpy(buffer.data() + target * row, source, row);
    }
}

int FBMatrixOutput::SendData(unsigned char* channelData) {
    model->setData(buffer.data());
    // The new picture is set in any state, but only a model in the Disabled state is drawn into
    // the channel data from here.
    if (model->getState() == PixelOverlayState::Disabled) {
        model->doOverlay(channelData);
    }
    return static_cast<int>(channelCount);
}

void FBMatrixOutput::GetRequiredChannelRanges(const std::function<void(int, int)>& callback) {
    // The callback takes the first and the last channel, both inclusive, hence the minus 1: 6144
    // channels from 0 are reported as 0 to 6143.
    callback(static_cast<int>(startChannel), static_cast<int>(startChannel + channelCount) - 1);
}

void FBMatrixOutput::DumpConfig() {
    LogDebug(Loggers::ChannelOut, "VirtualMatrixOutput::DumpConfig()\n");
    LogDebug(Loggers::ChannelOut, "    model  : %s\n", modelName.c_str());
    LogDebug(Loggers::ChannelOut, "    width  : %d\n", width);
    LogDebug(Loggers::ChannelOut, "    height : %d\n", height);
}

// C linkage keeps the function's name unmangled, so that it can be looked up by that plain name in
// a shared library.
extern "C" VyrPlugins::Plugin* createPlugin() {
    return new VyrPlugins::SingleOutputPlugin<FBMatrixOutput>("FBMatrix");
}
