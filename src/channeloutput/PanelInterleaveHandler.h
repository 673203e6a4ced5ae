#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Where each pixel of one half of a panel lands in the data the panel is
// clocked with. A panel shows two halves at once; each half has
// height / 2 rows, driven over `panelScan` scan rows. When a half has more
// rows than scan rows, k = height / (2 * panelScan) of its rows share one
// scan row, which is then k * width pixels long; the interleave names the
// order of the pixels in that long row. docs/led-panels.md describes the
// interleaves.
class PanelInterleaveHandler {
public:
    // The handler for `interleave` ("" or "0" plain, "<n>s" stripes and
    // "<n>z" zig-zag in blocks of n columns); null when the name is unknown
    // or does not fit the panel (n not dividing the width).
    static std::unique_ptr<PanelInterleaveHandler> createHandler(const std::string& interleave, int panelWidth,
                                                                 int panelHeight, int panelScan);

    // (x', y') of pixel (x, y) of a half: the column slot within scan row y'.
    // Pixels outside the table stand for themselves.
    void map(int x, int y, int& xOut, int& yOut) const;

    // Entries are indexed by y * stride + x.
    int stride() const { return width; }
    const std::vector<std::pair<uint16_t, uint16_t>>& table() const { return entries; }

    // Whether every pixel of a half maps into the `panelScan` scan rows of
    // width * (height / 2) / panelScan slots each; false for an interleave
    // that does not suit the scan.
    bool fitsScan() const;

private:
    PanelInterleaveHandler(int width, int height, int panelScan);

    const int width;
    const int halfRows;
    const int panelScan;
    std::vector<std::pair<uint16_t, uint16_t>> entries;
};
