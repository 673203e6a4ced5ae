#pragma once

#include <stdexcept>
#include <string>

namespace Magick {
class Image;
}

// A picture file that is not shown, with the reason.
class ImageRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the first frame of a JPEG, PNG, GIF or BMP file. Pictures come
// from folders anyone may fill, so nothing else reaches a decoder: the file
// is read whole (up to a size cap), its format is told from its first bytes,
// its size is pinged before it is decoded, and the decoding runs under the
// process's GraphicsMagick pixel and memory limits (set on first use).
// Throws ImageRefused, or the GraphicsMagick exception of a failed decode.
void ReadRasterImage(const std::string& path, Magick::Image& image);
