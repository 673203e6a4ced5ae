/*
 * Looks up overlay effects by name and runs the colour fade. An effect object in the list holds no
 * state of a run: apply() checks the arguments and gives the model a RunningColorFade, whose
 * update() works out the colour from the time elapsed since its creation.
 */
#include "overlays/PixelOverlayEffects.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "base/timeutil.h"
#include "overlays/PixelOverlayModel.h"

bool PixelOverlayEffect::apply(PixelOverlayModel* model, const std::string& autoEnable,
                               const std::vector<std::string>& args) {
    // Any text but "false" counts as true, the empty one included.
    return apply(model, autoEnable != "false", args);
}

bool PixelOverlayEffect::apply(PixelOverlayModel*, bool, const std::vector<std::string>&) {
    return false;
}

namespace {

const std::vector<std::unique_ptr<PixelOverlayEffect>>& Effects() {
    // Built on the first call and kept until exit, so pointers handed out by the lookup stay valid
    // and must not be deleted.
    static const std::vector<std::unique_ptr<PixelOverlayEffect>> effects = [] {
        std::vector<std::unique_ptr<PixelOverlayEffect>> list;
        list.push_back(std::make_unique<ColorFadeEffect>());
        return list;
    }();
    return effects;
}

// A time argument in ms: missing or not a number is 0.
int TimeArgument(const std::vector<std::string>& args, size_t index) {
    if (index >= args.size()) {
        return 0;
    }
    try {
        // Negative times become 0, and stoi stops at the first non-digit, so "20x" is 20.
        return std::max(0, std::stoi(args[index]));
    } catch (const std::exception&) {
        return 0;
    }
}

bool ParseColor(const std::string& text, int& r, int& g, int& b) {
    if (text.size() != 7 || text[0] != '#' ||
        text.find_first_not_of("0123456789abcdefABCDEF", 1) != std::string::npos) {
        return false;
    }
    // #FF8000 splits into 255, 128 and 0.
    const unsigned long value = std::stoul(text.substr(1), nullptr, 16);
    r = static_cast<int>((value >> 16) & 0xFF);
    g = static_cast<int>((value >> 8) & 0xFF);
    b = static_cast<int>(value & 0xFF);
    return true;
}

class RunningColorFade : public RunningEffect {
public:
    RunningColorFade(PixelOverlayModel* model, bool autoEnable, int r, int g, int b, int fadeIn, int hold,
                     int fadeOut) :
        RunningEffect(model), autoEnable(autoEnable), r(r), g(g), b(b), fadeIn(fadeIn), hold(hold),
        fadeOut(fadeOut), startMs(GetTimeMS()) {}

    int update() override {
        const uint64_t elapsed = GetTimeMS() - startMs;
        // The cast makes the sum 64-bit, so three large times cannot overflow. With all times 0
        // the first update finishes.
        const bool finished = elapsed >= static_cast<uint64_t>(fadeIn) + hold + fadeOut;
        const double level = finished ? 0.0 : levelAt(elapsed);
        // The last update fills with black before the model may be disabled.
        model->fill(static_cast<int>(r * level), static_cast<int>(g * level), static_cast<int>(b * level));
        if (finished && autoEnable) {
            model->setState(PixelOverlayState::Disabled);
        }
        return finished ? 0 : 1;
    }

private:
    // 0 (black) to 1 (the full colour).
    double levelAt(uint64_t elapsed) const {
        // With fadeIn 1000, hold 2000 and fadeOut 500, 250 ms gives 0.25 and 3250 ms gives 0.5. A
        // fadeIn of 0 skips this branch, so nothing is divided by 0.
        if (elapsed < static_cast<uint64_t>(fadeIn)) {
            return static_cast<double>(elapsed) / fadeIn;
        }
        elapsed -= fadeIn;
        if (elapsed < static_cast<uint64_t>(hold)) {
            return 1.0;
        }
        elapsed -= hold;
        // Reached only before the end of the fade, so fadeOut is above 0 here.
        return 1.0 - static_cast<double>(elapsed) / fadeOut;
    }

    const bool autoEnable;
    const int r, g, b;
    const int fadeIn, hold, fadeOut;
    const uint64_t startMs;
};

} // namespace

PixelOverlayEffect* PixelOverlayEffect::GetPixelOverlayEffect(const std::string& name) {
    for (const auto& effect : Effects()) {
        if (effect->getName() == name) {
            return effect.get();
        }
    }
    return nullptr;
}

std::vector<std::string> PixelOverlayEffect::GetPixelOverlayEffectNames() {
    std::vector<std::string> names;
    for (const auto& effect : Effects()) {
        names.push_back(effect->getName());
    }
    return names;
}

bool ColorFadeEffect::apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args) {
    int r = 0, g = 0, b = 0;
    // Checked before the model is touched, so a refused call leaves its state and running effect
    // alone.
    if (args.empty() || !ParseColor(args[0], r, g, b)) {
        LogWarn(Loggers::ChannelOut, "Color Fade on %s needs a colour like #FF8000 as its first argument\n",
                model->getName().c_str());
        return false;
    }
    // A model in another state keeps it while the fade runs, but update() disables it at the end
    // all the same.
    if (autoEnable && model->getState() == PixelOverlayState::Disabled) {
        model->setState(PixelOverlayState::Enabled);
    }
    auto effect = std::make_unique<RunningColorFade>(model, autoEnable, r, g, b, TimeArgument(args, 1),
                                                     TimeArgument(args, 2), TimeArgument(args, 3));
    // release() gives up ownership here; the effect is not freed by this function.
    model->setRunningEffect(effect.release(), UPDATE_INTERVAL_MS);
    return true;
}
