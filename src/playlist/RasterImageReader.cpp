#include "playlist/RasterImageReader.h"

#include <Magick++.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

constexpr std::uintmax_t MAX_FILE_BYTES = 128u << 20;
constexpr unsigned MAX_SIDE = 32768;
// 32 megapixels: a large camera's picture. At 8 bytes a pixel the decoded
// frame and its scaled copy stay within the memory limit.
constexpr MagickLib::magick_int64_t MAX_PIXELS = 32'000'000;
constexpr MagickLib::magick_int64_t MAX_MEMORY = 384ll << 20;

// The formats shown, by the bytes their files begin with.
struct Signature {
    const char* format;
    std::string_view bytes;
};
constexpr Signature SIGNATURES[] = {
    {"JPEG", "\xFF\xD8\xFF"},
    {"PNG", "\x89PNG\r\n\x1A\n"},
    {"GIF", "GIF87a"},
    {"GIF", "GIF89a"},
    {"BMP", "BM"},
};

// Null for anything else.
const char* FormatOf(const Magick::Blob& blob) {
    const std::string_view head(static_cast<const char*>(blob.data()), blob.length());
    for (const Signature& signature : SIGNATURES) {
        if (head.substr(0, signature.bytes.size()) == signature.bytes) {
            return signature.format;
        }
    }
    return nullptr;
}

void LimitDecoding() {
    static std::once_flag once;
    std::call_once(once, [] {
        MagickLib::SetMagickResourceLimit(MagickLib::PixelsResource, MAX_PIXELS);
        MagickLib::SetMagickResourceLimit(MagickLib::WidthResource, MAX_SIDE);
        MagickLib::SetMagickResourceLimit(MagickLib::HeightResource, MAX_SIDE);
        MagickLib::SetMagickResourceLimit(MagickLib::MemoryResource, MAX_MEMORY);
        // A picture that does not fit in memory is refused rather than
        // spilled into files.
        MagickLib::SetMagickResourceLimit(MagickLib::MapResource, MAX_MEMORY);
        MagickLib::SetMagickResourceLimit(MagickLib::DiskResource, 0);
    });
}

Magick::Blob ReadWholeFile(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw ImageRefused("cannot read it: " + error.message());
    }
    if (size > MAX_FILE_BYTES) {
        throw ImageRefused("it holds " + std::to_string(size) + " bytes, more than the " +
                           std::to_string(MAX_FILE_BYTES) + " a picture may have");
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes(static_cast<size_t>(size));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        throw ImageRefused("cannot read it");
    }
    return Magick::Blob(bytes.data(), bytes.size());
}

} // namespace

void ReadRasterImage(const std::string& path, Magick::Image& image) {
    LimitDecoding();
    const Magick::Blob blob = ReadWholeFile(path);
    // Decided by the first bytes alone, and confirmed by the decoder that
    // pings them: the file's name has no say. The ping also refuses a size
    // past the limits before any pixel is decoded.
    const char* format = FormatOf(blob);
    Magick::Image probe;
    probe.quiet(true);
    if (format) {
        probe.ping(blob);
    }
    if (!format || probe.magick() != format) {
        throw ImageRefused("it is not a JPEG, PNG, GIF or BMP picture");
    }
    image.quiet(true);
    image.subRange(1);
    image.read(blob, Magick::Geometry(), format);
}
