/*
 * Builds a table that sends each pixel of a panel half to a column slot and a scan row, then
 * answers lookups from it. createHandler checks the sizes and the interleave name and fills the
 * table row by row. map reads it back at y * width + x, so the fill order and that index must stay
 * in step. fitsScan runs map over the whole half to tell whether the targets stay inside the scan
 * rows.
 */
#include "channeloutput/PanelInterleaveHandler.h"

#include <cstdlib>

PanelInterleaveHandler::PanelInterleaveHandler(int width, int height, int panelScan)
    : width(width), halfRows(height / 2), panelScan(panelScan) {}

std::unique_ptr<PanelInterleaveHandler> PanelInterleaveHandler::createHandler(const std::string& interleave,
                                                                                 int panelWidth, int panelHeight,
                                                                                 int panelScan) {
    // Table entries are 16-bit pairs, hence the 0xFFFF limit on both sides.
    if (panelWidth <= 0 || panelHeight <= 0 || panelScan <= 0 || panelWidth > 0xFFFF || panelHeight > 0xFFFF) {
        return nullptr;
    }
    std::unique_ptr<PanelInterleaveHandler> handler(new PanelInterleaveHandler(panelWidth, panelHeight, panelScan));
    const int rows = panelHeight / 2;
    if (interleave.empty() || interleave == "0") {
        handler->entries.reserve(size_t(rows) * panelWidth);
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < panelWidth; x++) {
                handler->entries.emplace_back(x, y);
            }
        }
        return handler;
    }
    char* end = nullptr;
    const long block = strtol(interleave.c_str(), &end, 10);
    const std::string kind = end;
    if (block <= 0 || block > panelWidth || panelWidth % block != 0 || (kind != "s" && kind != "z")) {
        return nullptr;
    }
    const int n = static_cast<int>(block);
    // Groups: the rows of a half that share a scan row, counted from the top.
    const int groups = rows > panelScan ? rows / panelScan : 1;
    for (int y = 0; y < rows; y++) {
        const int group = y / panelScan;
        for (int x = 0; x < panelWidth; x++) {
            const int within = kind == "z" && group % 2 == 1 ? n - 1 - x % n : x % n;
            // With n = 8, 32 columns and 16 rows on 8 scan rows, groups is 2. Pixel (10, 9) lies
            // in group 1 and block 1, so "8s" gives slot (1 * 2 + 1) * 8 + 2 = 26 in scan row 1,
            // and "8z" gives slot 29.
            const int slot = ((x / n) * groups + group) * n + within;
            handler->entries.emplace_back(slot, y % panelScan);
        }
    }
    return handler;
}

void PanelInterleaveHandler::map(int x, int y, int& xOut, int& yOut) const {
    const size_t index = size_t(y) * width + x;
    if (x < 0 || y < 0 || x >= width || index >= entries.size()) {
        xOut = x;
        yOut = y;
        return;
    }
    xOut = entries[index].first;
    yOut = entries[index].second;
}

bool PanelInterleaveHandler::fitsScan() const {
    // The column slots of one scan row, as the frame layouts count them.
    const int slots = width * halfRows / panelScan;
    for (int y = 0; y < halfRows; y++) {
        for (int x = 0; x < width; x++) {
            int xo = 0;
            int yo = 0;
            map(x, y, xo, yo);
            // A plain table keeps y as it is, so it fails here once halfRows exceeds panelScan.
            if (xo >= slots || yo >= panelScan) {
                return false;
            }
        }
    }
    return true;
}
