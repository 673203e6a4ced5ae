/*
 * Builds the table that ties each colour of each pixel to a model channel, then copies whole
 * pictures through it. Horizontal(), Vertical() and Custom() work out a node for each pixel in
 * row-major order and let AppendNode() add its three entries. The constructor condenses the
 * finished table into runs, which scatter() and gather() copy in opposite directions. Table and
 * runs must agree, so both are set only there.
 */
#include "overlays/ModelChannelMap.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace {

// The model channel of colour `colour` of node `node`, or none.
uint32_t ChannelOf(int64_t node, int colour, int channelsPerNode, int channelCount) {
    // A node with one channel gets an entry for colour 0 only; its other two have none.
    if (node < 0 || colour >= channelsPerNode) {
        return ModelChannelMap::NO_CHANNEL;
    }
    // Node 2, colour 1 at 3 channels a node is channel 7, which exists only if the model has at
    // least 8 channels.
    const int64_t channel = node * channelsPerNode + colour;
    return channel < channelCount ? static_cast<uint32_t>(channel) : ModelChannelMap::NO_CHANNEL;
}

void AppendNode(std::vector<uint32_t>& entries, int64_t node, int channelsPerNode, int channelCount) {
    for (int colour = 0; colour < 3; colour++) {
        entries.push_back(ChannelOf(node, colour, channelsPerNode, channelCount));
    }
}

constexpr int64_t LARGEST_CUSTOM_NODE = 0x800008;

} // namespace

ModelChannelMap::ModelChannelMap(std::vector<uint32_t> entries) : entries_(std::move(entries)) {
    for (uint32_t i = 0; i < entries_.size(); i++) {
        const uint32_t channel = entries_[i];
        if (channel == NO_CHANNEL) {
            continue;
        }
        if (!runs_.empty()) {
            Run& last = runs_.back();
            // A run grows only while entry and channel both advance by one. Entries 0,1,2,5,4,3
            // give one run of three and three runs of one; an entry without a channel also ends a
            // run.
            if (last.entry + last.length == i && last.channel + last.length == channel) {
                last.length++;
                continue;
            }
        }
        runs_.push_back({i, channel, 1});
    }
}

ModelChannelMap ModelChannelMap::Horizontal(int width, int height, int strands, bool top, bool left,
                                            int channelsPerNode, int channelCount) {
    std::vector<uint32_t> entries;
    entries.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; y++) {
        const int64_t row = top ? y : height - 1 - y;
        // The count restarts with each string, so strands must not be 0. From the top left with
        // width 4 and 2 strands, row 1 runs backwards: its x = 0 is node 7.
        const bool rightToLeft = (y % strands) % 2 == static_cast<int>(left);
        for (int x = 0; x < width; x++) {
            const int64_t position = rightToLeft ? width - 1 - x : x;
            AppendNode(entries, row * width + position, channelsPerNode, channelCount);
        }
    }
    return ModelChannelMap(std::move(entries));
}

ModelChannelMap ModelChannelMap::Vertical(int width, int height, int strands, bool top, bool left,
                                          int channelsPerNode, int channelCount) {
    std::vector<uint32_t> entries;
    entries.reserve(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int64_t column = left ? x : width - 1 - x;
            // The same zigzag by columns: from the top left with height 3 and 2 strands, the top
            // of column 1 is node 5.
            const bool bottomToTop = (x % strands) % 2 == static_cast<int>(top);
            const int64_t position = bottomToTop ? height - 1 - y : y;
            AppendNode(entries, column * height + position, channelsPerNode, channelCount);
        }
    }
    return ModelChannelMap(std::move(entries));
}

// Rows of all parts are stacked in one grid as wide as the longest row. "1,2;3" gives 2 x 2 with
// nodes 0, 1, 2, -1.
ModelChannelMap::CustomLayout ModelChannelMap::ParseCustom(const std::string& data) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& part : split(data, '|')) {
        for (const std::string& row : split(part, ';')) {
            rows.push_back(split(row, ','));
        }
    }
    CustomLayout layout;
    layout.height = rows.empty() ? 1 : static_cast<int>(rows.size());
    for (const auto& row : rows) {
        layout.width = std::max(layout.width, static_cast<int>(row.size()));
    }
    layout.nodes.assign(static_cast<size_t>(layout.width) * layout.height, -1);
    for (size_t y = 0; y < rows.size(); y++) {
        for (size_t x = 0; x < rows[y].size(); x++) {
            const std::string& cell = rows[y][x];
            // Skipped cells keep the -1 assigned above, as do numbers outside the range below.
            if (cell.empty() || cell.size() > 10) {
                continue;
            }
            const int number = std::stoi(cell);
            if (number >= 1 && number <= LARGEST_CUSTOM_NODE) {
                layout.nodes[y * layout.width + x] = number - 1;
            }
        }
    }
    return layout;
}

ModelChannelMap ModelChannelMap::Custom(const CustomLayout& layout, int channelsPerNode, int channelCount) {
    std::vector<uint32_t> entries;
    entries.reserve(layout.nodes.size() * 3);
    for (int64_t node : layout.nodes) {
        // A cell without a node still adds three entries, which keeps the table aligned with the
        // grid.
        AppendNode(entries, node, channelsPerNode, channelCount);
    }
    return ModelChannelMap(std::move(entries));
}

void ModelChannelMap::scatter(const uint8_t* rgb, uint8_t* channels) const {
    for (const Run& run : runs_) {
        // One RGB pixel on its own, as in a row that runs right to left.
        if (run.length == 3) {
            channels[run.channel] = rgb[run.entry];
            channels[run.channel + 1] = rgb[run.entry + 1];
            channels[run.channel + 2] = rgb[run.entry + 2];
        } else {
            memcpy(channels + run.channel, rgb + run.entry, run.length);
        }
    }
}

void ModelChannelMap::gather(const uint8_t* channels, uint8_t* rgb) const {
    // Runs leave out entries without a channel, so their zeros must come from here.
    memset(rgb, 0, entries_.size());
    for (const Run& run : runs_) {
        memcpy(rgb + run.entry, channels + run.channel, run.length);
    }
}
