#include "playlist/ImagePreparer.h"

#include <Magick++.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "playlist/RasterImageReader.h"

namespace {

// Stable across runs and builds, since cache files outlive the daemon.
uint64_t Fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// In whole seconds; -1 when the file cannot be looked at.
time_t ModifiedAt(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

} // namespace

ImagePreparer::ImagePreparer(int width, int height, std::string cacheFolder)
    : width(width), height(height), cacheFolder(std::move(cacheFolder)) {}

std::string ImagePreparer::CacheFileName(const std::string& source) const {
    const size_t slash = source.rfind('/');
    // The file's own name stays readable; its length stays within a name's.
    const std::string base = source.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 200);
    char hash[17];
    snprintf(hash, sizeof(hash), "%016" PRIx64, Fnv1a(source));
    return cacheFolder + "/pei-" + hash + "-" + base + ".png";
}

std::vector<uint8_t> ImagePreparer::Prepare(const std::string& source) const {
    std::vector<uint8_t> rgb(size_t(width) * height * 3, 0);
    try {
        Magick::Image image;
        if (!ReadFromCache(source, image)) {
            image = Magick::Image();
            ReadRasterImage(source, image);
            image.autoOrient();
            if (int(image.columns()) != width || int(image.rows()) != height) {
                Fit(image);
                WriteToCache(source, image);
            }
        }
        image.type(Magick::TrueColorType);
        image.write(0, 0, width, height, "RGB", Magick::CharPixel, rgb.data());
    } catch (const ImageRefused& e) {
        LogErr(Loggers::Playlist, "Image %s is shown black: %s\n", escapeForLog(source).c_str(), e.what());
        std::fill(rgb.begin(), rgb.end(), 0);
    } catch (const Magick::Exception& e) {
        LogErr(Loggers::Playlist, "GraphicsMagick exception reading %s: %s\n", escapeForLog(source).c_str(),
               e.what());
        std::fill(rgb.begin(), rgb.end(), 0);
    }
    return rgb;
}

bool ImagePreparer::ReadFromCache(const std::string& source, Magick::Image& image) const {
    const std::string cached = CacheFileName(source);
    const time_t cachedAt = ModifiedAt(cached);
    if (cachedAt < 0 || ModifiedAt(source) > cachedAt) {
        return false;
    }
    try {
        ReadRasterImage(cached, image);
    } catch (const std::exception& e) {
        LogErr(Loggers::Playlist, "Cannot read the cache file %s (%s); the source is read instead\n",
               escapeForLog(cached).c_str(), e.what());
        return false;
    }
    // A cache file made for a model of another size is made again.
    return int(image.columns()) == width && int(image.rows()) == height;
}

void ImagePreparer::Fit(Magick::Image& image) const {
    // Scaled a little past the model on its tighter side, so that the cut
    // below drops the blurred outermost pixels; the looser side gets black
    // bars.
    image.resize(Magick::Geometry(width + 4, height + 4));
    const int columns = int(image.columns());
    const int rows = int(image.rows());
    image.borderColor(Magick::Color("black"));
    if (columns < width) {
        image.border(Magick::Geometry((width - columns) / 2 + 1, 1));
    } else if (rows < height) {
        image.border(Magick::Geometry(1, (height - rows) / 2 + 1));
    }
    // A side that came out exactly the model's size has no pixel to spare.
    const int left = std::min(1, int(image.columns()) - width);
    const int top = std::min(1, int(image.rows()) - height);
    image.crop(Magick::Geometry(width, height, left, top));
    image.depth(8);
}

void ImagePreparer::WriteToCache(const std::string& source, Magick::Image& image) const {
    const std::string cached = CacheFileName(source);
    std::error_code error;
    std::filesystem::create_directories(cacheFolder, error);
    std::string failure;
    try {
        Magick::Blob png;
        image.write(&png, "PNG");
        // Atomically, so that another entry reading the same cache file never
        // sees half of it; the write logs its own cause.
        if (!WriteFileAtomically(cached, std::string(static_cast<const char*>(png.data()), png.length()))) {
            failure = "the write failed";
        }
    } catch (const Magick::Exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        LogErr(Loggers::Playlist, "Could not write the cache file %s (%s); %s is scaled again next time\n",
               escapeForLog(cached).c_str(), failure.c_str(), escapeForLog(source).c_str());
    }
}
