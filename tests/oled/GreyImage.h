#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// An 8-bit grey image, stored and compared as PNG.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    GreyImage() = default;
    GreyImage(int width, int height) : width(width), height(height), pixels(width * height, 0) {}
    uint8_t& at(int x, int y) { return pixels[y * width + x]; }
    uint8_t at(int x, int y) const { return pixels[y * width + x]; }
    bool operator==(const GreyImage&) const = default;
    bool blank() const {
        for (uint8_t p : pixels) {
            if (p) {
                return false;
            }
        }
        return true;
    }
};

inline bool WritePng(const GreyImage& image, const std::string& path) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_GRAY;
    bool written = png_image_write_to_stdio(&png, file, 0, image.pixels.data(), image.width, nullptr) != 0;
    fclose(file);
    return written;
}

// An empty image when the file cannot be read.
inline GreyImage ReadPng(const std::string& path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        return {};
    }
    png.format = PNG_FORMAT_GRAY;
    GreyImage image(png.width, png.height);
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), image.width, nullptr)) {
        return {};
    }
    return image;
}

// Compares `actual` with the committed tests/oled/golden/<name>.png. With
// VYR_UPDATE_GOLDEN=1, or when there is none yet, writes it instead (and
// fails, so that a new image is looked at before it is committed).
inline std::string CompareWithGolden(const GreyImage& actual, const std::string& name) {
    std::string golden = std::string(VYR_TEST_DIR) + "/oled/golden/" + name + ".png";
    const char* update = getenv("VYR_UPDATE_GOLDEN");
    GreyImage expected = ReadPng(golden);
    if ((update && std::string(update) == "1") || expected.width == 0) {
        WritePng(actual, golden);
        return "wrote " + golden + ": look at it, then commit it";
    }
    if (expected == actual) {
        return "";
    }
    std::string out = "/tmp/" + name + ".actual.png";
    WritePng(actual, out);
    return name + " differs from " + golden + "; the drawn image is " + out;
}
