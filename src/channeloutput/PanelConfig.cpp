/*
 * Turns the JSON configuration of LED panels into checked settings, a panel layout, sub-matrices,
 * bit orders and gamma tables. ReadPanelSettings comes first, because BuildPanelLayout takes the
 * panel size and default colour order from its result. Scalar settings out of range fall back to
 * defaults, whereas a panel in an impossible position fails the whole layout with an error text,
 * and a wrongly typed list or entry can throw JsonTypeError.
 */
#include "channeloutput/PanelConfig.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include "channeloutput/Matrix.h"
#include "channeloutput/PanelMatrix.h"
#include "overlays/PixelOverlayManager.h"

namespace {

// Keyed by colour depth, covering the same 6 to 12 that ReadPanelSettings lets through. Each list
// must name every bit from 0 to depth - 1 exactly once; these all begin with the highest bit and
// end with bit 0.
const std::map<int, std::vector<int>> BIT_ORDERS = {
    {6, {5, 2, 1, 4, 3, 0}},
    {7, {6, 2, 1, 4, 5, 3, 0}},
    {8, {7, 3, 5, 1, 2, 6, 4, 0}},
    {9, {8, 3, 5, 1, 7, 2, 6, 4, 0}},
    {10, {9, 4, 1, 6, 3, 8, 2, 7, 5, 0}},
    {11, {10, 4, 7, 2, 3, 1, 6, 9, 8, 5, 0}},
    {12, {11, 5, 8, 2, 4, 1, 7, 10, 3, 9, 6, 0}},
};

} // namespace

PanelSettings ReadPanelSettings(const Json::Value& config, int defaultDepth) {
    PanelSettings s;
    s.panelWidth = jsonInt(config, "panelWidth", 0);
    s.panelHeight = jsonInt(config, "panelHeight", 0);
    s.panelWidth = s.panelWidth > 0 ? s.panelWidth : 32;
    s.panelHeight = s.panelHeight > 0 ? s.panelHeight : 16;
    s.rowAddressType = jsonInt(config, "panelRowAddressType", 0);
    s.invertedData = jsonInt(config, "invertedData", 0);
    s.colorOrder = ColorOrderFromString(jsonString(config, "colorOrder", "RGB"));
    s.brightness = jsonInt(config, "brightness", 10);
    // Out of range means full brightness, not the nearest limit: 0 gives 10, not 1.
    if (s.brightness < 1 || s.brightness > 10) {
        s.brightness = 10;
    }
    s.colorDepth = jsonInt(config, "panelColorDepth", defaultDepth);
    // The sign is a second setting packed into the depth: -10 means depth 10 with a blank row. It
    // has to be removed before the range check, which would otherwise turn -10 into 8.
    if (s.colorDepth < 0) {
        s.colorDepth = -s.colorDepth;
        s.outputBlankRow = true;
    }
    // Not clamped either: 13 becomes 8, not 12.
    if (s.colorDepth < 6 || s.colorDepth > 12) {
        s.colorDepth = 8;
    }
    s.outputByRow = jsonBool(config, "panelOutputOrder", false);
    // Read after the depth so that an explicit key overrides what the sign chose; without the key,
    // that choice stands.
    if (config.isMember("panelOutputBlankRow")) {
        s.outputBlankRow = jsonBool(config, "panelOutputBlankRow", false);
    }
    s.gamma = ReadPanelGamma(config, 2.2f);
    s.interleave = jsonString(config, "panelInterleave", "");
    s.panelScan = jsonInt(config, "panelScan", 0);
    // Uses the height after its own default was applied, so a configuration with neither value
    // gets 16 / 2 = 8.
    if (s.panelScan <= 0) {
        s.panelScan = s.panelHeight / 2;
    }
    return s;
}

float ReadPanelGamma(const Json::Value& config, float fallback) {
    if (!config.isMember("gamma")) {
        return fallback;
    }
    // A text that is not a number reads as 0 and falls back like any value
    // out of range.
    const float gamma = static_cast<float>(atof(jsonString(config, "gamma", "").c_str()));
    return gamma < 0.01f || gamma > 50.0f ? fallback : gamma;
}

// Reports bad input in two ways: a wrong JSON type throws, while a position out of range returns
// null with `error` set. The configuration is modified on the way, as panels without a colour
// order get one written in.
std::unique_ptr<PanelMatrix> BuildPanelLayout(Json::Value& config, const PanelSettings& settings,
                                              int outputLimit, int chainLimit, std::string& error) {
    auto layout = std::make_unique<PanelMatrix>(settings.panelWidth, settings.panelHeight, settings.invertedData);
    Json::Value& panels = config["panels"];
    // No panels at all is not an error; the caller gets an empty layout.
    if (panels.isNull()) {
        return layout;
    }
    if (!panels.isArray()) {
        throw JsonTypeError("\"panels\" must be a list");
    }
    for (Json::ArrayIndex i = 0; i < panels.size(); i++) {
        Json::Value& panel = panels[i];
        if (!panel.isObject()) {
            throw JsonTypeError("panel " + std::to_string(i) + " must be an object");
        }
        const int output = jsonInt(panel, "outputNumber", 0);
        const int chain = jsonInt(panel, "panelNumber", 0);
        const int x = jsonInt(panel, "xOffset", 0);
        const int y = jsonInt(panel, "yOffset", 0);
        if (output < 0 || output >= outputLimit || chain < 0 || chain >= chainLimit || x < 0 || y < 0) {
            error = "panel " + std::to_string(i) + " is on output " + std::to_string(output) + " at chain position " +
                    std::to_string(chain) + " and offset " + std::to_string(x) + "," + std::to_string(y) +
                    "; outputs run from 0 to " + std::to_string(outputLimit - 1) + ", chain positions from 0 to " +
                    std::to_string(chainLimit - 1) + " and offsets from 0";
            return nullptr;
        }
        // Stored in the configuration rather than in a local, so the AddPanel call below and any
        // later reader of `config` find the same order.
        if (jsonString(panel, "colorOrder", "").empty()) {
            panel["colorOrder"] = ColorOrderToString(settings.colorOrder);
        }
        const std::string orientation = jsonString(panel, "orientation", "");
        // Only the first letter counts, and a missing orientation is 'N'.
        layout->AddPanel(output, chain, orientation.empty() ? 'N' : orientation[0], x, y,
                         ColorOrderFromString(jsonString(panel, "colorOrder", "")));
    }
    return layout;
}

// Anything but a list under "subMatrices" gives a matrix without sub-matrices. Start channels
// count from 1 in the configuration, so a missing one becomes -1, which AddSubMatrix ignores.
std::unique_ptr<Matrix> BuildSubMatrices(const Json::Value& config, int startChannel, int width, int height) {
    auto matrix = std::make_unique<Matrix>(startChannel, width, height);
    const Json::Value& subs = config["subMatrices"];
    if (!subs.isArray()) {
        return matrix;
    }
    for (const Json::Value& sub : subs) {
        if (!sub.isObject()) {
            throw JsonTypeError("every entry of \"subMatrices\" must be an object");
        }
        matrix->AddSubMatrix(jsonInt(sub, "enabled", 0) != 0, jsonInt(sub, "startChannel", 0) - 1,
                             jsonInt(sub, "width", 0), jsonInt(sub, "height", 0), jsonInt(sub, "xOffset", 0),
                             jsonInt(sub, "yOffset", 0));
    }
    return matrix;
}

// Output by row takes the plain order from the highest bit down, for example 7, 6, 5 and so on to
// 0 at depth 8. Otherwise the table decides, and a depth it lacks also gets the plain order.
std::vector<int> PanelBitOrder(int colorDepth, bool outputByRow) {
    if (!outputByRow) {
        auto found = BIT_ORDERS.find(colorDepth);
        if (found != BIT_ORDERS.end()) {
            return found->second;
        }
    }
    std::vector<int> order;
    for (int bit = colorDepth - 1; bit >= 0; bit--) {
        order.push_back(bit);
    }
    return order;
}

// Maps an 8-bit channel value to the output level. Depths up to 8 share the maximum 255, and the
// larger ones use 2^depth - 1. With gamma 1 and depth 10, input 128 gives 128 / 255 * 1023 =
// 513.5, stored as 514.
std::array<uint16_t, 256> PanelGammaCurve(float gamma, int colorDepth) {
    float maximum = 255.0f;
    switch (colorDepth) {
    case 9: maximum = 511.0f; break;
    case 10: maximum = 1023.0f; break;
    case 11: maximum = 2047.0f; break;
    case 12: maximum = 4095.0f; break;
    default: break;
    }
    std::array<uint16_t, 256> curve{};
    for (int i = 0; i < 256; i++) {
        // The lowest steps of the small depths would round to the same
        // value as their neighbours' anyway; they are lifted to a visible one.
        float input = static_cast<float>(i) / 255.0f;
        if (colorDepth == 6 && (i == 2 || i == 3)) {
            input = 4.0f / 255.0f;
        } else if (colorDepth == 7 && i == 1) {
            input = 2.0f / 255.0f;
        }
        const float value = powf(input, gamma) * maximum;
        // Keeps the value in range before the cast, since converting an out-of-range float to
        // uint16_t is undefined.
        if (value > maximum) {
            curve[i] = static_cast<uint16_t>(maximum);
        } else if (value < 0.0f) {
            curve[i] = 0;
        } else {
            float rounded = roundf(value);
            // Values between 0.25 and 0.5 would round to off. At gamma 2.2 and depth 8, input 12
            // gives about 0.31 and is lifted to 1, while input 10 gives about 0.21 and stays 0.
            if (rounded == 0.0f && value > 0.25f) {
                rounded = 1.0f;
            }
            curve[i] = static_cast<uint16_t>(rounded);
        }
    }
    return curve;
}

// A "description" wins over "LEDPanelMatrixName", which wins over the default, and it does so even
// when it is empty. If "LED Panels" is taken, "LED Panels-1" is tried next, then "-2"; the loop
// ends only when `modelExists` returns false.
std::string PanelModelName(const Json::Value& config, const std::function<bool(const std::string&)>& modelExists) {
    std::string base = "LED Panels";
    const std::string matrixName = jsonString(config, "LEDPanelMatrixName", "");
    if (!matrixName.empty()) {
        base = matrixName;
    }
    if (config.isMember("description")) {
        base = jsonString(config, "description", "");
    }
    std::string candidate = base;
    for (int n = 1; modelExists(candidate); n++) {
        candidate = base + "-" + std::to_string(n);
    }
    return candidate;
}

// Does nothing when automatic models are switched off. The name is made unique against the models
// the manager already has, so a second panel output does not collide with the first.
void AddPanelOverlayModel(const Json::Value& config, unsigned startChannel, unsigned channelCount, bool invertedData,
                          int height) {
    PixelOverlayManager& overlays = PixelOverlayManager::INSTANCE;
    if (!overlays.autoCreateModels) {
        return;
    }
    std::string name =
        PanelModelName(config, [&overlays](const std::string& candidate) { return overlays.getModel(candidate); });
    overlays.addAutoOverlayModel(name, startChannel, channelCount, 3, "H", invertedData ? "BL" : "TL",
                                 static_cast<unsigned>(height), 1);
}
