/*
 * Draws the model by copying its pixels into a picture buffer and handing that to the framebuffer,
 * if one was configured.
 */
#include "overlays/FrameBufferModel.h"

#include "base/json.h"

namespace {

std::unique_ptr<FrameBufferDevice> OpenScreen(const Json::Value& config) {
    if (!config.isMember("Device")) {
        return nullptr;
    }
    return std::make_unique<FrameBufferDevice>(jsonString(config, "Device", ""));
}

} // namespace

// The picture's size depends on the screen, so the screen must stay declared before it.
FrameBufferModel::FrameBufferModel(const Json::Value& config) :
    PixelOverlayModel(config), screen(OpenScreen(config)),
    picture(screen ? static_cast<size_t>(width) * height * 3 : 0) {}

void FrameBufferModel::doOverlay(uint8_t*) {
    std::lock_guard<std::mutex> hold(drawLock);
    // Cleared before the pixels are read, so that a later change can mark the buffer again.
    setBufferIsDirty(false);
    if (screen) {
        getPixels(picture.data());
        screen->show(picture.data(), width, height);
    }
}
