#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PixelOverlayModel;

// An effect running on one model, advanced by the overlay manager's periodic
// updates until it reports that it is finished.
class RunningEffect {
public:
    explicit RunningEffect(PixelOverlayModel* model) : model(model) {}
    virtual ~RunningEffect() = default;
    RunningEffect(const RunningEffect&) = delete;
    RunningEffect& operator=(const RunningEffect&) = delete;

    // Draws the next step: non-zero while the effect goes on, 0 when it is
    // finished.
    virtual int update() { return 0; }

protected:
    PixelOverlayModel* const model;
};

// An effect that can be applied to a model by name.
class PixelOverlayEffect {
public:
    explicit PixelOverlayEffect(std::string name) : name(std::move(name)) {}
    virtual ~PixelOverlayEffect() = default;
    PixelOverlayEffect(const PixelOverlayEffect&) = delete;
    PixelOverlayEffect& operator=(const PixelOverlayEffect&) = delete;

    const std::string& getName() const { return name; }

    // `autoEnable` as text: the effect switches the model on (and off again
    // when it ends) unless it is exactly "false".
    virtual bool apply(PixelOverlayModel* model, const std::string& autoEnable, const std::vector<std::string>& args);
    virtual bool apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args);

    // Null when no effect has that name.
    static PixelOverlayEffect* GetPixelOverlayEffect(const std::string& name);
    static std::vector<std::string> GetPixelOverlayEffectNames();

private:
    const std::string name;
};

// "Color Fade": the whole model fades from black up to a colour, holds it
// and fades back to black. Arguments: the colour ("#RRGGBB"), then the fade
// in, hold and fade out times in ms (each 0 when missing).
class ColorFadeEffect : public PixelOverlayEffect {
public:
    static constexpr int UPDATE_INTERVAL_MS = 25;

    ColorFadeEffect() : PixelOverlayEffect("Color Fade") {}
    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args) override;
};
