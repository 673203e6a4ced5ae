/*
 * Places panels in a shared matrix and works out which three channels feed each panel pixel.
 * AddPanel stores a panel, grows the matrix and marks the maps stale; Panel and drawTestPattern
 * rebuild them on the next use. The rebuild waits because channel numbers depend on the final
 * matrix width, so a later panel can shift the channels of earlier ones.
 */
#include "channeloutput/PanelMatrix.h"

#include <algorithm>

LEDPanel::LEDPanel(int outputNumber, int panelNumber, char orientation, int xOffset, int yOffset,
                   VyrColorOrder colorOrder, int width, int height)
    : outputNumber(outputNumber),
      panelNumber(panelNumber),
      orientation(orientation == 'U' || orientation == 'L' || orientation == 'R' ? orientation : 'N'),
      xOffset(xOffset),
      yOffset(yOffset),
      colorOrder(colorOrder),
      width(width),
      height(height) {}

int LEDPanel::matrixWidth() const { return orientation == 'L' || orientation == 'R' ? height : width; }
int LEDPanel::matrixHeight() const { return orientation == 'L' || orientation == 'R' ? width : height; }

// On a 32 x 16 panel, pixel (0, 0) goes to (31, 15) for U, (0, 31) for L and (15, 0) for R, before
// the offsets are added.
void LEDPanel::matrixPosition(int x, int y, int& mx, int& my) const {
    switch (orientation) {
    case 'U':
        mx = width - 1 - x;
        my = height - 1 - y;
        break;
    case 'L':  // turned a quarter anticlockwise: the panel's top edge is on the left
        mx = y;
        my = width - 1 - x;
        break;
    case 'R':
        mx = height - 1 - y;
        my = x;
        break;
    default:
        mx = x;
        my = y;
        break;
    }
    mx += xOffset;
    my += yOffset;
}

void LEDPanel::drawTestPattern(unsigned char* channelData, int cycleNum, int testType) const {
    static const unsigned char COLORS[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // Panels 0 and 1 show red and green in cycle 0, then green and blue in cycle 1.
    const unsigned char* color = COLORS[(cycleNum + panelNumber) % 4];
    for (size_t p = 0; p + 2 < pixels.size(); p += 3) {
        // The map already holds the panel's colour order: write R, G, B.
        channelData[pixels[p]] = color[0];
        channelData[pixels[p + 1]] = color[1];
        channelData[pixels[p + 2]] = color[2];
    }
}

PanelMatrix::PanelMatrix(int panelWidth, int panelHeight, int invertedData)
    : panelWidth(panelWidth), panelHeight(panelHeight), inverted(invertedData != 0) {}

void PanelMatrix::AddPanel(int outputNumber, int panelNumber, char orientation, int xOffset, int yOffset,
                           VyrColorOrder colorOrder) {
    const LEDPanel& panel =
        panels.emplace_back(outputNumber, panelNumber, orientation, xOffset, yOffset, colorOrder, panelWidth,
                            panelHeight);
    // A quarter-turned panel counts with its sides swapped: a 32 x 16 panel turned L at xOffset 32
    // makes the matrix at least 48 wide.
    width = std::max(width, xOffset + panel.matrixWidth());
    height = std::max(height, yOffset + panel.matrixHeight());
    mapsCurrent = false;
}

const LEDPanel& PanelMatrix::Panel(int index) const {
    // The method is const but may write: the first call after AddPanel fills the mutable maps of
    // all panels. The returned reference lasts only until the next AddPanel, which may move the
    // vector's elements; at() throws for an index out of range.
    if (!mapsCurrent) {
        rebuildMaps();
    }
    return panels.at(index);
}

std::vector<int> PanelMatrix::PanelsOnOutput(int output) const {
    std::vector<int> found;
    for (size_t i = 0; i < panels.size(); i++) {
        if (panels[i].outputNumber == output) {
            found.push_back(static_cast<int>(i));
        }
    }
    return found;
}

void PanelMatrix::drawTestPattern(unsigned char* channelData, int cycleNum, int testType, int outputs) const {
    if (!mapsCurrent) {
        rebuildMaps();
    }
    for (const LEDPanel& panel : panels) {
        if (panel.outputNumber >= 0 && panel.outputNumber < outputs) {
            panel.drawTestPattern(channelData, cycleNum, testType);
        }
    }
}

void PanelMatrix::rebuildMaps() const {
    for (LEDPanel& panel : panels) {
        const ColorOffsets colors = ColorOrderOffsets(panel.colorOrder);
        panel.pixels.assign(static_cast<size_t>(panelWidth) * panelHeight * 3, 0);
        for (int y = 0; y < panelHeight; y++) {
            for (int x = 0; x < panelWidth; x++) {
                int mx = 0;
                int my = 0;
                panel.matrixPosition(x, y, mx, my);
                // In a 64 x 32 matrix, position (33, 2) has its first channel at (2 * 64 + 33) * 3
                // = 483; inverted, it uses row 29 and starts at 5667.
                if (inverted) {
                    my = height - 1 - my;
                }
                // Offsets are never negative: xOffset and yOffset are checked by
                // the outputs, and the matrix covers every panel.
                const uint32_t node = static_cast<uint32_t>(my * width + mx) * 3;
                uint32_t* p = &panel.pixels[(static_cast<size_t>(y) * panelWidth + x) * 3];
                p[0] = node + colors.red;
                p[1] = node + colors.green;
                p[2] = node + colors.blue;
            }
        }
    }
    mapsCurrent = true;
}
