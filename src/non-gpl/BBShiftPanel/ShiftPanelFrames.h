#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class FrameTaskPool;
class PanelMatrix;

// The shape of a BBShiftPanel frame: the panels, how their rows are
// scanned, and how the frame is sent.
struct ShiftPanelGeometry {
    int panelWidth = 32;
    int panelHeight = 16;
    int panelScan = 8;
    std::string interleave;
    int longestChain = 1;
    int colorDepth = 12;       // 16 for PWM panels
    bool pwm = false;          // 16-bit grey values for driver chips, else bit planes
    bool outputByRow = false;  // bit planes grouped by scan row, else by depth
};

// Turns an output's channels into BBShiftPanel frames (docs/led-panels.md):
// first every channel through the gamma table, then each scan row into the
// frame: its lane slots of the pixel data gathered from those values, and
// sliced into bit planes or PWM grey data. Both passes are split into tasks
// for a FrameTaskPool; each task writes memory of its own, so no two
// threads write one cache line.
class ShiftPanelFrames {
public:
    static constexpr int LANES = 8;
    static constexpr int MAX_SCAN_ROWS = 32;
    static constexpr size_t CHANNELS_PER_TASK = 32768;

    // Null, with `error` saying why, when the interleave is unknown, the
    // panels need more than 32 scan rows, or PWM columns do not come in
    // whole driver chips of 16.
    static std::unique_ptr<ShiftPanelFrames> Create(const ShiftPanelGeometry& geometry, const PanelMatrix& layout,
                                                    const std::array<uint8_t, LANES>& lanes, size_t channelCount,
                                                    const std::array<uint16_t, 256>& gamma, std::string& error);

    // The channel ranges [first, end) of the first pass's tasks.
    static std::vector<std::pair<size_t, size_t>> MappingChunks(size_t channelCount);

    int rows() const { return scanRows; }
    int rowLength() const { return columns; }
    size_t frameBytes() const;
    // Index into the pixel data of each channel, -1 for one no panel shows.
    const std::vector<int32_t>& channelOffsets() const { return offsets; }

    // One frame of `channels` (from the output's first channel) into `frame`.
    void prepare(const unsigned char* channels, uint8_t* frame, FrameTaskPool& pool);

private:
    ShiftPanelFrames(const ShiftPanelGeometry& geometry, const std::array<uint16_t, 256>& gamma)
        : geometry(geometry), gammaCurve(gamma) {}
    bool buildOffsets(const PanelMatrix& layout, const std::array<uint8_t, LANES>& lanes, std::string& error);
    void sliceBitPlanes(uint8_t* frame, FrameTaskPool& pool);
    // The row's lane slots of the pixel data from the channels' values.
    void gatherRow(size_t row);

    const ShiftPanelGeometry geometry;
    const std::array<uint16_t, 256> gammaCurve;
    int scanRows = 0;
    int columns = 0;
    std::vector<int32_t> offsets;
    // The channel shown in each slot of the pixel data, -1 for none.
    std::vector<int32_t> slotChannels;
    // Each channel through the gamma table, in channel order.
    std::vector<uint16_t> channelValues;
    std::vector<uint16_t> pixelData;
};
