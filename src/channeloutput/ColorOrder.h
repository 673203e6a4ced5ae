#pragma once

#include <string>

// The order in which a node takes its three colour channels, named by the
// colours its first, second and third channel drive. Pixel maps rely on this
// numbering.
enum VyrColorOrder {
    kColorOrderRGB = 0,
    kColorOrderRBG = 1,
    kColorOrderGRB = 2,
    kColorOrderBRG = 3,
    kColorOrderGBR = 4,
    kColorOrderBGR = 5,
    kColorOrderONE = 6,  // one channel per node
};

// "RGB", "GRB", ... (any case) and "W" (or "1") for one channel; anything
// else is RGB. One channel is written "W".
VyrColorOrder ColorOrderFromString(const std::string& text);
std::string ColorOrderToString(VyrColorOrder order);
// Where the red, green and blue value of a node lie among its channels
// (0, 1 or 2 each); every colour is channel 0 for one-channel nodes.
struct ColorOffsets {
    int red;
    int green;
    int blue;
};
ColorOffsets ColorOrderOffsets(VyrColorOrder order);
