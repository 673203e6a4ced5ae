/*
 * Stretches RGB pictures over a Linux framebuffer. The constructor reads the geometry from sysfs,
 * refuses what the encoder cannot handle, opens the device and sizes one frame buffer for the
 * object's lifetime. Each show() then has scaleFor() bring the column and row lookup tables up to
 * date, encodes the picture line by line into that buffer and writes it out whole. The tables, the
 * frame and the failure flag carry over between calls.
 */
#include "overlays/FrameBufferDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace {

// Larger screens than this are not framebuffers this daemon can feed at a
// frame rate; a bigger figure in sysfs is a fault of the file.
constexpr int MAX_SIDE = 8192;
// Twice a line of the widest screen at 4 bytes a pixel, 65536 bytes, which leaves room for padding
// and bounds the frame's allocation.
constexpr int MAX_STRIDE = 2 * MAX_SIDE * 4;

[[noreturn]] void Refuse(const std::string& what) { throw std::runtime_error(what); }

// A whole number from text such as "32\n"; -1 when the text is not one.
long ParseNumber(const std::string& text) {
    const std::string trimmed = TrimWhiteSpace(text);
    // Nine digits at most keep the value within an int, so stol cannot throw and the callers'
    // casts lose nothing. A sign also gives -1.
    if (trimmed.empty() || trimmed.size() > 9 || trimmed.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stol(trimmed);
}

std::string ReadAttribute(const std::string& folder, const char* name) {
    const std::string file = folder + "/" + name;
    if (!FileExists(file)) {
        Refuse(file + " does not exist; is the framebuffer driver loaded?");
    }
    return GetFileContents(file);
}

} // namespace

FrameBufferDevice::FrameBufferDevice(const std::string& name) {
    // The name is checked before it becomes part of the two paths below.
    if (!IsPlainFileName(name)) {
        Refuse("the framebuffer device '" + escapeForLog(name) + "' must be a plain name such as fb0");
    }
    path = SystemPath("/dev/" + name);
    const std::string folder = SystemPath("/sys/class/graphics/" + name);
    const std::string size = TrimWhiteSpace(ReadAttribute(folder, "virtual_size"));
    const size_t comma = size.find(',');
    // "800,480" gives 800 and 480. Without a comma, or with a second one, a side becomes -1 and
    // fails the range check.
    width_ = comma == std::string::npos ? -1 : static_cast<int>(ParseNumber(size.substr(0, comma)));
    height_ = comma == std::string::npos ? -1 : static_cast<int>(ParseNumber(size.substr(comma + 1)));
    if (width_ < 1 || height_ < 1 || width_ > MAX_SIDE || height_ > MAX_SIDE) {
        Refuse(folder + "/virtual_size reads '" + escapeForLog(size) + "', not a size of 1,1 to " +
               std::to_string(MAX_SIDE) + "," + std::to_string(MAX_SIDE));
    }
    bitsPerPixel_ = static_cast<int>(ParseNumber(ReadAttribute(folder, "bits_per_pixel")));
    if (bitsPerPixel_ != 16 && bitsPerPixel_ != 24 && bitsPerPixel_ != 32) {
        Refuse(folder + "/bits_per_pixel is not 16, 24 or 32; other pixel formats cannot be drawn");
    }
    stride_ = static_cast<int>(ParseNumber(ReadAttribute(folder, "stride")));
    // The bytes the pixels need: 800 pixels at 16 bits take 1600. The stride may be larger, but a
    // smaller one would let encodeRow() run into the next line.
    const int line = width_ * bitsPerPixel_ / 8;
    if (stride_ < line || stride_ > MAX_STRIDE) {
        Refuse(folder + "/stride is not a number of bytes between a line of " + std::to_string(width_) + " pixels (" +
               std::to_string(line) + ") and " + std::to_string(MAX_STRIDE));
    }
    fd.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        Refuse("cannot open " + path + ": " + strerror(errno));
    }
    // encodeRow() fills only the pixels of a line, so padding up to the stride keeps these zeros.
    frame.assign(static_cast<size_t>(stride_) * height_, 0);
}

void FrameBufferDevice::scaleFor(int sourceWidth, int sourceHeight) {
    // The sizes start at 0 x 0, which show() never passes on, so the first picture always builds
    // the tables.
    if (sourceWidth == scaledWidth && sourceHeight == scaledHeight) {
        return;
    }
    sourceOffset.resize(width_);
    for (int x = 0; x < width_; x++) {
        // Dividing before multiplying by 3 lands on the first byte of a pixel: with a source 4
        // wide on a screen 8 wide, x = 5 gives pixel 2, offset 6.
        sourceOffset[x] = static_cast<uint32_t>(static_cast<int64_t>(x) * sourceWidth / width_) * 3;
    }
    sourceRow.resize(height_);
    for (int y = 0; y < height_; y++) {
        sourceRow[y] = static_cast<int>(static_cast<int64_t>(y) * sourceHeight / height_);
    }
    scaledWidth = sourceWidth;
    scaledHeight = sourceHeight;
}

void FrameBufferDevice::encodeRow(uint8_t* out, const uint8_t* source) const {
    switch (bitsPerPixel_) {
    case 16:
        for (int x = 0; x < width_; x++, out += 2) {
            const uint8_t* p = source + sourceOffset[x];
            // Keeps the top 5, 6 and 5 bits: 255,128,0 becomes 0xFC00, stored as 00 FC.
            const uint16_t v = static_cast<uint16_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3);
            out[0] = static_cast<uint8_t>(v);
            out[1] = static_cast<uint8_t>(v >> 8);
        }
        break;
    case 24:
        for (int x = 0; x < width_; x++, out += 3) {
            const uint8_t* p = source + sourceOffset[x];
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
        }
        break;
    // Only 32 bits can arrive here, as the constructor admits no other depth.
    default:
        for (int x = 0; x < width_; x++, out += 4) {
            const uint8_t* p = source + sourceOffset[x];
            out[0] = p[2];
            out[1] = p[1];
            out[2] = p[0];
            out[3] = 0xFF;
        }
        break;
    }
}

bool FrameBufferDevice::show(const uint8_t* rgb, int sourceWidth, int sourceHeight) {
    if (sourceWidth < 1 || sourceHeight < 1) {
        return false;
    }
    scaleFor(sourceWidth, sourceHeight);
    const size_t sourceLine = static_cast<size_t>(sourceWidth) * 3;
    for (int y = 0; y < height_; y++) {
        uint8_t* line = frame.data() + static_cast<size_t>(y) * stride_;
        // Source rows never decrease down the screen, so repeats are neighbours and the finished
        // line above can be copied, padding included.
        if (y > 0 && sourceRow[y] == sourceRow[y - 1]) {
            memcpy(line, line - stride_, static_cast<size_t>(stride_));
        } else {
            encodeRow(line, rgb + sourceRow[y] * sourceLine);
        }
    }
    // Offset 0 starts each frame at the top of the screen, whatever was written before.
    const ssize_t written = pwrite(fd.get(), frame.data(), frame.size(), 0);
    if (written != static_cast<ssize_t>(frame.size())) {
        if (!failing) {
            LogErr(Loggers::ChannelOut, "Could not write a frame to the framebuffer %s: %s; it shows an old picture\n",
                   path.c_str(), written < 0 ? strerror(errno) : "short write");
        }
        failing = true;
        return false;
    }
    // A success rearms the message for the next run of failures.
    failing = false;
    return true;
}
