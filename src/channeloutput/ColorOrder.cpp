/*
 * Converts between colour orders, their names and the channel positions of the colours, using one
 * table of names for all three.
 */
#include "channeloutput/ColorOrder.h"

#include <algorithm>
#include <cctype>

namespace {

// Indexed by the enum values 0 to 5, so the two must stay in the same sequence.
const char* const ORDER_NAMES[] = {"RGB", "RBG", "GRB", "BRG", "GBR", "BGR"};

} // namespace

VyrColorOrder ColorOrderFromString(const std::string& text) {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "W" || upper == "1") {
        return kColorOrderONE;
    }
    for (int i = 0; i < 6; i++) {
        if (upper == ORDER_NAMES[i]) {
            return static_cast<VyrColorOrder>(i);
        }
    }
    return kColorOrderRGB;
}

std::string ColorOrderToString(VyrColorOrder order) {
    if (order == kColorOrderONE) {
        return "W";
    }
    return order >= 0 && order < 6 ? ORDER_NAMES[order] : "RGB";
}

ColorOffsets ColorOrderOffsets(VyrColorOrder order) {
    // Has to come before the searches, since "W" contains none of the three letters.
    if (order == kColorOrderONE) {
        return {0, 0, 0};
    }
    const std::string name = ColorOrderToString(order);
    // GRB gives red 1, green 0 and blue 2.
    return {int(name.find('R')), int(name.find('G')), int(name.find('B'))};
}
