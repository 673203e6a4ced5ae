#pragma once

#include <cstdint>
#include <vector>

#include "channeloutput/ColorOrder.h"

// One LED panel of a panel matrix: where it sits in its chain and in the
// matrix, and for each of its pixels the channels that feed it.
class LEDPanel {
public:
    LEDPanel(int outputNumber, int panelNumber, char orientation, int xOffset, int yOffset,
             VyrColorOrder colorOrder, int width, int height);

    // Draws a test pattern over the panel's channels; `channelData` starts at
    // the matrix's first channel. The colour steps through red, green, blue
    // and white with the cycle, shifted by the panel's chain position so
    // that neighbouring panels differ.
    void drawTestPattern(unsigned char* channelData, int cycleNum, int testType) const;

    // Pixel (x, y) of the panel, top row first, as the panel's own wiring
    // sees it: the red, green and blue channel, relative to the matrix's
    // first channel, at pixelMap[(y * width + x) * 3 + 0, 1, 2].
    const std::vector<uint32_t>& pixelMap() const { return pixels; }

    const int outputNumber;
    const int panelNumber;  // position in the chain, 0 nearest the connector
    const char orientation;  // 'N', 'U' (turned half round), 'L' or 'R' (a quarter turn)
    const int xOffset;
    const int yOffset;
    const VyrColorOrder colorOrder;
    const int width;
    const int height;

private:
    friend class PanelMatrix;
    // The panel's pixel (x, y) in matrix coordinates.
    void matrixPosition(int x, int y, int& mx, int& my) const;
    // Width and height the panel takes in the matrix.
    int matrixWidth() const;
    int matrixHeight() const;

    std::vector<uint32_t> pixels;
};

// The panels of a matrix and the channel of every pixel. The matrix's
// channels are its pixels row by row, top row first (bottom row first with
// inverted data), three channels each.
class PanelMatrix {
public:
    PanelMatrix(int panelWidth, int panelHeight, int invertedData);

    // Orientation letters other than N, U, L and R count as N.
    void AddPanel(int outputNumber, int panelNumber, char orientation, int xOffset, int yOffset,
                  VyrColorOrder colorOrder);

    // The matrix's size in pixels: the right and bottom edge of the farthest
    // panels.
    int Width() const { return width; }
    int Height() const { return height; }

    int PanelCount() const { return static_cast<int>(panels.size()); }
    // Pixel maps are complete once every panel was added.
    const LEDPanel& Panel(int index) const;
    // Indexes of the panels on `output`, in the order they were added.
    std::vector<int> PanelsOnOutput(int output) const;
    // Each panel's test pattern (LEDPanel::drawTestPattern), for the panels
    // on outputs 0 to `outputs` - 1.
    void drawTestPattern(unsigned char* channelData, int cycleNum, int testType, int outputs) const;

private:
    void rebuildMaps() const;

    const int panelWidth;
    const int panelHeight;
    const bool inverted;
    int width = 0;
    int height = 0;
    // Maps depend on the matrix width, known only after the last panel.
    mutable std::vector<LEDPanel> panels;
    mutable bool mapsCurrent = true;
};
