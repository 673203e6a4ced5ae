#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "overlays/PixelOverlayModel.h"

// Owns every pixel overlay model for the life of the daemon and applies the
// active ones to each frame, in the order they became active.
//
// Models come from <media>/config/models.json ({"models": [...], "autoCreate":
// bool}), reloaded when the file changes, and from the outputs (addModel,
// addAutoOverlayModel); one of "Type" "FB" is shown on a framebuffer
// (FrameBufferModel). A model that a reload drops or changes is switched
// off and retired, never deleted, so pointers from getModel stay valid until
// Cleanup.
//
// Threads: the main thread loads and reloads and runs the effects' periodic
// updates; the output thread calls hasActiveOverlays and doOverlays; API
// workers and drawing threads look models up and change their states.
class PixelOverlayManager {
public:
    static PixelOverlayManager INSTANCE;

    PixelOverlayManager() = default;
    ~PixelOverlayManager();
    PixelOverlayManager(const PixelOverlayManager&) = delete;
    PixelOverlayManager& operator=(const PixelOverlayManager&) = delete;

    // Loads the configured models and watches their file.
    void Initialize();
    // Loads (again) the configured models from the file.
    void loadModels();
    // Stops watching the file and the effects, and deletes every model.
    void Cleanup();

    // Whether outputs create automatic models; read while outputs set up.
    std::atomic<bool> autoCreateModels{true};

    PixelOverlayModel* getModel(const std::string& name) const;
    // Every live model, in the order they were made.
    std::vector<PixelOverlayModel*> getModels() const;
    // A model from a configuration object ("Name", "Type", "Width", ...);
    // false, with the reason logged, when it cannot be made.
    bool addModel(const Json::Value& config);
    void addAutoOverlayModel(const std::string& name, unsigned startChannel, unsigned channelCount,
                             unsigned channelsPerNode, const std::string& orientation, const std::string& startCorner,
                             unsigned strings, unsigned strands);

    bool hasActiveOverlays() const { return anyActive.load(std::memory_order_acquire); }
    bool isActive(const PixelOverlayModel* model) const;
    // Draws the active models over the channel buffer.
    void doOverlays(uint8_t* channelData);

    // Whether anything else draws on the channel buffer under the models
    // (a sequence, an effect, a plug-in); transparent models are laid over
    // it only then. `probe` must be callable from the output thread.
    void setUnderlayProbe(bool (*probe)());
    bool somethingDrawsUnderneath() const;

    // Called by models.
    void modelStateChanged(PixelOverlayModel* model, const PixelOverlayState& oldState,
                           const PixelOverlayState& newState);
    void addPeriodicUpdate(int periodMs, PixelOverlayModel* model);
    void removePeriodicUpdate(PixelOverlayModel* model);

private:
    enum class Origin { File, Added };
    struct Entry {
        PixelOverlayModel* model;
        Origin origin;
        Json::Value source;  // the configuration it was made from
    };

    std::unique_ptr<PixelOverlayModel> makeModel(const Json::Value& config) const;
    bool insert(std::unique_ptr<PixelOverlayModel> model, Origin origin, const Json::Value& source);
    void retire(const std::string& name);
    void updateActiveLocked(PixelOverlayModel* model);
    static std::string timerName(const PixelOverlayModel* model);
    static std::string modelsFile();

    std::atomic<bool (*)()> underlayProbe{nullptr};
    std::atomic<bool> anyActive{false};
    std::atomic<bool> watching{false};

    mutable std::mutex lock;
    std::vector<std::unique_ptr<PixelOverlayModel>> owned;  // under lock; every model made, retired ones too
    std::map<std::string, Entry> live;                      // under lock; by model name
    std::vector<PixelOverlayModel*> active;                 // under lock; in activation order
};
