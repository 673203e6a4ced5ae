#include "mediaoutput/VideoOverlayTarget.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// Video drawn into a pixel overlay model.
class ModelVideoTarget : public VideoOverlayTarget {
public:
    explicit ModelVideoTarget(PixelOverlayModel& model) : model(model) {}

    int width() const override { return model.getWidth(); }
    int height() const override { return model.getHeight(); }
    int getState() const override { return static_cast<int>(model.getState()); }
    void setState(int state) override { model.setState(static_cast<PixelOverlayState>(state)); }
    void setData(const uint8_t* rgb) override { model.setData(rgb); }
    void blank() override { model.clearData(); }

private:
    PixelOverlayModel& model;
};

} // namespace

VideoOverlayTarget* FindVideoOverlayTarget(const std::string& videoOutput) {
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(videoOutput);
    if (!model) {
        LogWarn(Loggers::MediaOut, "No pixel overlay model named \"%s\"; the video is not shown\n",
                videoOutput.c_str());
        return nullptr;
    }
    // The manager keeps every model it made until the daemon ends (a reload
    // retires a model, it never deletes it), so one target per model is
    // kept as long and outlives any output drawing through it.
    static std::mutex lock;
    static std::map<PixelOverlayModel*, std::unique_ptr<ModelVideoTarget>> targets;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<ModelVideoTarget>& target = targets[model];
    if (!target) {
        target = std::make_unique<ModelVideoTarget>(*model);
    }
    return target.get();
}
