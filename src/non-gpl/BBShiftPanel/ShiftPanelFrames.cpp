/*
 * Converts channel values into the byte layout that the PRU programs clock out. Create works out
 * once which channel feeds which slot, a slot being one colour component of one column, scan row
 * and output lane. For each frame prepare applies the gamma curve, gathers the values slot by slot
 * and rearranges their bits into the frame, for plain panels as bit planes. The work is shared out
 * to a pool in channel ranges and then in scan rows, and each task writes its own part of the
 * shared arrays.
 */
#include "ShiftPanelFrames.h"

#include <algorithm>

#include "channeloutput/FrameTaskPool.h"
#include "channeloutput/PanelConfig.h"
#include "channeloutput/PanelInterleaveHandler.h"
#include "channeloutput/PanelMatrix.h"
#include "channeloutput/PanelPixelMaps.h"

namespace {

// Six components for each of the eight lanes. A slot is numbered by scan row, then column, then
// component, then lane.
constexpr int VALUES_PER_COLUMN = 48;
// Upper red, green, blue and lower red, green, blue. Each takes one byte per bit plane, with one
// bit for each lane.
constexpr int COMPONENTS = 6;
constexpr int PWM_CHIP_COLUMNS = 16;

} // namespace

// Returns null with error set if the layout cannot be driven. The order matters: offsets must have
// its size before buildOffsets fills it, and the slot arrays need the scanRows and columns that
// buildOffsets finds.
std::unique_ptr<ShiftPanelFrames> ShiftPanelFrames::Create(const ShiftPanelGeometry& geometry,
                                                           const PanelMatrix& layout,
                                                           const std::array<uint8_t, LANES>& lanes,
                                                           size_t channelCount,
                                                           const std::array<uint16_t, 256>& gamma,
                                                           std::string& error) {
    std::unique_ptr<ShiftPanelFrames> frames(new ShiftPanelFrames(geometry, gamma));
    // -1 marks a channel that no panel pixel uses.
    frames->offsets.assign(channelCount, -1);
    if (!frames->buildOffsets(layout, lanes, error)) {
        return nullptr;
    }
    frames->pixelData.assign(size_t(frames->scanRows) * frames->columns * VALUES_PER_COLUMN, 0);
    // Channels in order, so that of two channels on one slot the later
    // one shows.
    frames->slotChannels.assign(frames->pixelData.size(), -1);
    for (size_t c = 0; c < channelCount; c++) {
        if (frames->offsets[c] != -1) {
            frames->slotChannels[frames->offsets[c]] = static_cast<int32_t>(c);
        }
    }
    frames->channelValues.assign(channelCount, 0);
    return frames;
}

// Fills offsets in two passes over the interleave handler: the first measures scanRows and the
// columns per panel, the second assigns the slots.
bool ShiftPanelFrames::buildOffsets(const PanelMatrix& layout, const std::array<uint8_t, LANES>& lanes,
                                    std::string& error) {
    const int width = geometry.panelWidth;
    // The upper and lower halves of a panel are sent at the same time on separate components, so
    // mapping the upper half is enough for both.
    const int half = geometry.panelHeight / 2;
    auto handler =
        PanelInterleaveHandler::createHandler(geometry.interleave, width, geometry.panelHeight, geometry.panelScan);
    if (!handler) {
        error = "Failed to create panel interleave handler for \"" + geometry.interleave + "\"";
        return false;
    }
    // Taken from the handler's results, as an interleave may fold rows into longer ones: a half of
    // 32 x 8 pixels spread over 4 scan rows needs 64 columns.
    int stride = 0;
    for (int y = 0; y < half; y++) {
        for (int x = 0; x < width; x++) {
            int xo = 0;
            int yo = 0;
            handler->map(x, y, xo, yo);
            scanRows = std::max(scanRows, yo + 1);
            stride = std::max(stride, xo + 1);
        }
    }
    columns = stride * geometry.longestChain;
    // sliceBitPlanes keeps its plane pointers in an array of MAX_SCAN_ROWS rows, which a larger
    // count would overrun.
    if (scanRows > MAX_SCAN_ROWS) {
        error = "panels of " + std::to_string(geometry.panelHeight) + " rows with the interleave \"" +
                geometry.interleave + "\" need " + std::to_string(scanRows) + " scan rows; at most " +
                std::to_string(MAX_SCAN_ROWS) + " can be driven";
        return false;
    }
    if (geometry.pwm && columns % PWM_CHIP_COLUMNS != 0) {
        error = "PWM panels need scan rows of whole driver chips of 16 columns, but these are " +
                std::to_string(columns) + " columns long";
        return false;
    }
    const size_t rowValues = size_t(columns) * VALUES_PER_COLUMN;
    for (int output = 0; output < LANES; output++) {
        for (int index : layout.PanelsOnOutput(output)) {
            const LEDPanel& panel = layout.Panel(index);
            const std::vector<uint32_t>& map = panel.pixelMap();
            for (int y = 0; y < half; y++) {
                for (int x = 0; x < width; x++) {
                    int xo = 0;
                    int yo = 0;
                    handler->map(x, y, xo, yo);
                    // The chain is laid out backwards, so panel 0 gets the last columns. With a
                    // stride of 64 and a chain of 3, panel 0 starts at column 128 and panel 2 at
                    // column 0.
                    int column = xo + stride * (geometry.longestChain - panel.panelNumber - 1);
                    // With 128 columns, or 8 chips, column 17 is channel 1 of chip 1 and moves to
                    // 1 + 1 * 8 = 9.
                    if (geometry.pwm) {
                        // The PRU clocks channel n of every driver chip in
                        // the chain before channel n + 1.
                        column = column / PWM_CHIP_COLUMNS +
                                 (column % PWM_CHIP_COLUMNS) * (columns / PWM_CHIP_COLUMNS);
                    }
                    const size_t slot = size_t(column) * VALUES_PER_COLUMN + rowValues * yo + lanes[output];
                    for (int part = 0; part < 2; part++) {
                        const size_t pixel = (size_t(y + part * half) * width + x) * 3;
                        for (int colour = 0; colour < 3; colour++) {
                            const uint32_t channel = map[pixel + colour];
                            // Channels outside the output's range are left without a slot.
                            if (channel < offsets.size()) {
                                // Each component takes 8 slots, one per lane. Lower green is
                                // component 4, so on lane 2 it lands 34 slots after the start of
                                // its column.
                                offsets[channel] = static_cast<int32_t>(slot + 8 * (part * 3 + colour));
                            }
                        }
                    }
                }
            }
        }
    }
    return true;
}

// Splits the channels into half-open ranges. The last one may be shorter, and a count of 0 gives
// no ranges.
std::vector<std::pair<size_t, size_t>> ShiftPanelFrames::MappingChunks(size_t channelCount) {
    std::vector<std::pair<size_t, size_t>> chunks;
    for (size_t first = 0; first < channelCount; first += CHANNELS_PER_TASK) {
        chunks.emplace_back(first, std::min(channelCount, first + CHANNELS_PER_TASK));
    }
    return chunks;
}

// Twelve planes of 16 scan rows with 128 columns take 12 * 16 * 128 * 6 = 147456 bytes.
size_t ShiftPanelFrames::frameBytes() const {
    return size_t(geometry.colorDepth) * scanRows * columns * COMPONENTS;
}

// The gamma pass has to be complete before the rows are gathered, because a row may use channels
// from different chunks.
void ShiftPanelFrames::prepare(const unsigned char* channels, uint8_t* frame, FrameTaskPool& pool) {
    const auto chunks = MappingChunks(channelValues.size());
    pool.run(chunks.size(), [&](size_t task) {
        for (size_t c = chunks[task].first; c < chunks[task].second; c++) {
            channelValues[c] = gammaCurve[channels[c]];
        }
    });
    if (!geometry.pwm) {
        sliceBitPlanes(frame, pool);
        return;
    }
    // The range passed for PWM panels counts columns across all rows, whereas sliceBitPlanes
    // passes slot numbers, which are 48 times as large.
    pool.run(scanRows, [&](size_t row) {
        gatherRow(row);
        MapPixelsForPWM(pixelData.data(), static_cast<uint32_t>(row * columns),
                        static_cast<uint32_t>((row + 1) * columns), frame);
    });
}

// Slots without a channel are set to 0 and stay dark. With 128 columns a row has 6144 slots, so
// row 2 covers 12288 to 18431 and does not touch another row's.
void ShiftPanelFrames::gatherRow(size_t row) {
    const size_t rowValues = size_t(columns) * VALUES_PER_COLUMN;
    for (size_t slot = row * rowValues; slot < (row + 1) * rowValues; slot++) {
        const int32_t channel = slotChannels[slot];
        pixelData[slot] = channel == -1 ? 0 : channelValues[channel];
    }
}

// Assigns each pair of scan row and plane its place in the frame, then fills the rows in parallel.
// The places must follow the same order as the brightness table, or planes would be shown with the
// wrong on-time.
void ShiftPanelFrames::sliceBitPlanes(uint8_t* frame, FrameTaskPool& pool) {
    const size_t planeRow = size_t(columns) * COMPONENTS;
    uint8_t* planes[MAX_SCAN_ROWS][16] = {};
    uint8_t* next = frame;
    const std::vector<int> order = PanelBitOrder(geometry.colorDepth, geometry.outputByRow);
    // With 12 planes, 16 rows and 128 columns a block is 768 bytes. By row, the next scan row
    // starts after 12 blocks, at byte 9216; otherwise the next plane starts after 16 blocks, at
    // byte 12288.
    if (geometry.outputByRow) {
        for (int r = 0; r < scanRows; r++) {
            for (int plane : order) {
                planes[r][plane] = next;
                next += planeRow;
            }
        }
    } else {
        for (int plane : order) {
            for (int r = 0; r < scanRows; r++) {
                planes[r][plane] = next;
                next += planeRow;
            }
        }
    }
    const uint32_t rowValues = static_cast<uint32_t>(columns) * VALUES_PER_COLUMN;
    pool.run(scanRows, [&](size_t row) {
        gatherRow(row);
        MapPixelsByDepth16(pixelData.data(), static_cast<uint32_t>(row) * rowValues,
                           static_cast<uint32_t>(row + 1) * rowValues, geometry.colorDepth, planes[row]);
    });
}
