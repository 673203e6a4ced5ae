#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "overlays/FrameBufferDevice.h"
#include "overlays/PixelOverlayModel.h"

// A model of type "FB": a canvas, shown on the framebuffer named by its
// "Device" (a plain name such as fb1, under /dev) when it has one. Drawing
// it shows its pixels on that screen, whatever its state; the channel
// buffer handed to doOverlay is never written.
//
// Threads: doOverlay runs on the output thread and, from outputs setting
// up, on the main thread; the screen and its picture are under a lock.
class FrameBufferModel : public PixelOverlayModel {
public:
    // Throws when the configuration makes no model or names a framebuffer
    // that cannot be used, with the reason.
    explicit FrameBufferModel(const Json::Value& config);

    void doOverlay(uint8_t* channels) override;
    int64_t overlayReach() const override { return 0; }

private:
    std::mutex drawLock;
    const std::unique_ptr<FrameBufferDevice> screen;  // under drawLock; null without a "Device"
    std::vector<uint8_t> picture;                     // under drawLock; the model's pixels
};
