#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Magick {
class Image;
}

// Turns picture files into the RGB pixels of a model of a fixed size.
// A picture of another size is scaled to fill the model, cut to it, and
// kept as a PNG file in the cache folder, which later preparations read
// instead while it is not older than the source.
class ImagePreparer {
public:
    ImagePreparer(int width, int height, std::string cacheFolder);

    // width x height x 3 bytes, 8 bits a sample, rows top to bottom; black
    // when the picture cannot be read (the reason is in the log).
    std::vector<uint8_t> Prepare(const std::string& source) const;
    // One file per source path: pictures of the same name in different
    // folders never share it.
    std::string CacheFileName(const std::string& source) const;

    int Width() const { return width; }
    int Height() const { return height; }

private:
    bool ReadFromCache(const std::string& source, Magick::Image& image) const;
    void Fit(Magick::Image& image) const;
    void WriteToCache(const std::string& source, Magick::Image& image) const;

    int width;
    int height;
    std::string cacheFolder;
};
