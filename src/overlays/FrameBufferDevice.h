#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

// A Linux framebuffer, /dev/<name>, with the geometry its sysfs folder
// /sys/class/graphics/<name>/ gives: "virtual_size" (width,height),
// "bits_per_pixel" and "stride" (bytes per line). Pixels are written as the
// usual little-endian layouts: 16 bits RGB565, 24 bits B G R, 32 bits
// B G R X with X = 0xFF.
//
// Not thread-safe: one caller at a time.
class FrameBufferDevice {
public:
    // Throws std::runtime_error naming the file and what is wrong with it.
    explicit FrameBufferDevice(const std::string& name);

    int width() const { return width_; }
    int height() const { return height_; }
    int bitsPerPixel() const { return bitsPerPixel_; }
    int stride() const { return stride_; }

    // Shows a width x height RGB picture stretched over the whole screen
    // (nearest neighbour). False, with the reason logged once per run of
    // failures, when the device refuses the write.
    bool show(const uint8_t* rgb, int width, int height);

private:
    void scaleFor(int sourceWidth, int sourceHeight);
    void encodeRow(uint8_t* out, const uint8_t* sourceRow) const;

    std::string path;
    UniqueFd fd;
    int width_ = 0;
    int height_ = 0;
    int bitsPerPixel_ = 0;
    int stride_ = 0;
    std::vector<uint8_t> frame;            // stride x height bytes, written at once
    std::vector<uint32_t> sourceOffset;    // per screen column: byte offset of its source pixel in a row
    std::vector<int> sourceRow;            // per screen row: its source row
    int scaledWidth = 0;
    int scaledHeight = 0;
    bool failing = false;
};
