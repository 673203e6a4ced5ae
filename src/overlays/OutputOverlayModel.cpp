/*
 * Helps outputs that draw into overlay models: one function finds or creates the framebuffer model
 * for an entry that names a device, the other checks that a model's drawing fits the output's
 * buffer.
 */
#include "overlays/OutputOverlayModel.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"

std::string LegacyFrameBufferModel(const Json::Value& entry, const Json::Value& extra) {
    if (!entry.isMember("width") || !entry.isMember("height") || !entry.isMember("device")) {
        return "";
    }
    const int width = jsonInt(entry, "width", 0);
    const int height = jsonInt(entry, "height", 0);
    std::string device = jsonString(entry, "device", "");
    // "/dev/fb0" and "fb0" thus share the model "FB - fb0".
    replaceStart(device, "/dev/", "");
    if (width == 0 || height == 0 || device.empty()) {
        return "";
    }
    const std::string name = "FB - " + device;
    if (!PixelOverlayManager::INSTANCE.getModel(name)) {
        // The extra members go in first, so the ones set below win where both have a key.
        Json::Value model = extra;
        model["Name"] = name;
        model["Type"] = "FB";
        model["Width"] = width;
        model["Height"] = height;
        model["Device"] = device;
        model["autoCreated"] = true;
        PixelOverlayManager::INSTANCE.addModel(model);
    }
    return name;
}

bool OverlayFitsBuffer(const PixelOverlayModel& model, int64_t bytes, const std::string& buffer) {
    const int64_t reach = model.overlayReach();
    // A reach equal to the buffer's size still fits, and a model with reach 0 fits any buffer.
    if (reach <= bytes) {
        return true;
    }
    LogErr(Loggers::ChannelOut,
           "Pixel overlay model '%s' of type '%s' writes %lld bytes where it is drawn, past the %lld bytes of %s; "
           "choose a model of type FB or one that starts at channel 1 and is no larger\n",
           escapeForLog(model.getName()).c_str(), escapeForLog(model.getType()).c_str(),
           static_cast<long long>(reach), static_cast<long long>(bytes), buffer.c_str());
    return false;
}
