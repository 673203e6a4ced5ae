#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "channeloutput/ColorOrder.h"

class Matrix;
class PanelMatrix;

// The panel keys that every LED panel output reads from its configuration
// entry, with their defaults and limits applied (docs/led-panels.md).
struct PanelSettings {
    int panelWidth = 32;
    int panelHeight = 16;
    int panelScan = 8;            // scan rows; half the panel height unless set
    int rowAddressType = 0;
    int invertedData = 0;
    VyrColorOrder colorOrder = kColorOrderRGB;
    int brightness = 10;          // 1 ... 10
    int colorDepth = 8;           // bits per colour, 6 ... 12
    bool outputByRow = false;     // bit planes grouped by scan row, else by depth
    bool outputBlankRow = false;
    float gamma = 2.2f;
    std::string interleave;
};

// Reads the panel keys of `config`. `defaultDepth` is the output's colour
// depth when the entry names none. A key of the wrong type throws
// JsonTypeError naming it.
PanelSettings ReadPanelSettings(const Json::Value& config, int defaultDepth);

// The entry's "gamma", a number as text; `fallback` when it is absent, not
// a number, or outside 0.01 ... 50.
float ReadPanelGamma(const Json::Value& config, float fallback);

// The panel layout of the entry's "panels": each panel must lie on an output
// below `outputLimit`, at a chain position below `chainLimit`, at offsets of
// 0 or more. A panel without a colour order gets the output's written back
// into its entry. Null, with `error` saying which panel is wrong, when one
// is not.
std::unique_ptr<PanelMatrix> BuildPanelLayout(Json::Value& config, const PanelSettings& settings,
                                              int outputLimit, int chainLimit, std::string& error);

// The sub-matrix overlays of the entry's "subMatrices" on a matrix of
// `width` x `height` pixels from the 0-based `startChannel`.
std::unique_ptr<Matrix> BuildSubMatrices(const Json::Value& config, int startChannel, int width, int height);

// The bit planes in the order they are sent, most significant first when
// grouped by depth (an order that spreads the long planes over the frame),
// or simply from the top bit down when grouped by row.
std::vector<int> PanelBitOrder(int colorDepth, bool outputByRow);

// The value sent for each 8-bit channel value at `colorDepth` bits after the
// gamma correction `gamma`.
std::array<uint16_t, 256> PanelGammaCurve(float gamma, int colorDepth);

// The name of the automatic overlay model for the entry: its "description"
// when present, else its "LEDPanelMatrixName" when not empty, else
// "LED Panels"; with "-1", "-2", ... appended while `modelExists` says the
// name is taken.
std::string PanelModelName(const Json::Value& config, const std::function<bool(const std::string&)>& modelExists);

// Gives the panels of the entry their automatic overlay model, under the
// name above, when the overlay manager makes automatic models: three
// channels a pixel in rows, from the bottom left when the data is inverted.
void AddPanelOverlayModel(const Json::Value& config, unsigned startChannel, unsigned channelCount, bool invertedData,
                          int height);
