#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where each colour of each pixel of a model lives: three entries per
// pixel, row-major, each a model channel or NO_CHANNEL. Every entry is
// either NO_CHANNEL or below the model's channel count.
class ModelChannelMap {
public:
    static constexpr uint32_t NO_CHANNEL = 0x800000;

    // Strings laid in rows (horizontal) or in columns (vertical): `width`
    // and `height` are the model's own, after the swap of a vertical model.
    // Rows (columns) are counted from the top (left) corner when `top`
    // (`left`) is set; each strand reverses its direction by `top`/`left`.
    static ModelChannelMap Horizontal(int width, int height, int strands, bool top, bool left, int channelsPerNode,
                                      int channelCount);
    static ModelChannelMap Vertical(int width, int height, int strands, bool top, bool left, int channelsPerNode,
                                    int channelCount);

    // A custom layout: cells separated by ",", rows by ";", parts by "|";
    // a cell holds the 1-based node shown at that place, or nothing.
    struct CustomLayout {
        int width = 1;
        int height = 1;
        std::vector<int64_t> nodes;  // row-major, -1 for a cell without a node
    };
    // A cell that is not a number throws the integer conversion's exception.
    static CustomLayout ParseCustom(const std::string& data);
    static ModelChannelMap Custom(const CustomLayout& layout, int channelsPerNode, int channelCount);

    const std::vector<uint32_t>& entries() const { return entries_; }
    uint32_t operator[](size_t entry) const { return entries_[entry]; }
    size_t size() const { return entries_.size(); }

    // Writes the whole model: rgb holds one byte per entry.
    void scatter(const uint8_t* rgb, uint8_t* channels) const;
    // Reads the whole model: one byte per entry into rgb, 0 for an entry
    // without a channel.
    void gather(const uint8_t* channels, uint8_t* rgb) const;

private:
    explicit ModelChannelMap(std::vector<uint32_t> entries);

    // Entries that map to consecutive channels, copied in one go.
    struct Run {
        uint32_t entry;
        uint32_t channel;
        uint32_t length;
    };

    std::vector<uint32_t> entries_;
    std::vector<Run> runs_;
};
