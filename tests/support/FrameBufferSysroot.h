// A system root ($VYR_SYSROOT, set while it lives) with framebuffers: each
// has its sysfs folder (virtual_size, bits_per_pixel, stride) and a regular
// file for /dev/<name>, which a test decodes back into an RGB picture.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ScopedSysroot.h"
#include "base/files.h"

class FrameBufferSysroot : public ScopedSysroot {
public:
    struct Screen {
        int width;
        int height;
        int bitsPerPixel;
        int stride;
    };

    // The root is made in `parent`.
    explicit FrameBufferSysroot(const std::string& parent = "/tmp") : ScopedSysroot(parent) {}

    // A stride of 0 is a line without padding.
    void addScreen(const std::string& name, Screen screen) {
        if (screen.stride == 0) {
            screen.stride = screen.width * screen.bitsPerPixel / 8;
        }
        write("sys/class/graphics/" + name + "/virtual_size",
              std::to_string(screen.width) + "," + std::to_string(screen.height) + "\n");
        write("sys/class/graphics/" + name + "/bits_per_pixel", std::to_string(screen.bitsPerPixel) + "\n");
        write("sys/class/graphics/" + name + "/stride", std::to_string(screen.stride) + "\n");
        write("dev/" + name, "");
    }

    // The screen's picture, width x height x 3 bytes of RGB; empty while
    // nothing was written to it. 16-bit pixels come back with their low
    // bits 0.
    std::vector<uint8_t> picture(const std::string& name) const {
        const Screen screen = geometry(name);
        const std::string bytes = GetFileContents(file("dev/" + name));
        if (bytes.size() < static_cast<size_t>(screen.stride) * screen.height) {
            return {};
        }
        std::vector<uint8_t> rgb;
        for (int y = 0; y < screen.height; y++) {
            for (int x = 0; x < screen.width; x++) {
                const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + y * screen.stride +
                                x * screen.bitsPerPixel / 8;
                if (screen.bitsPerPixel == 16) {
                    const int v = p[0] | p[1] << 8;
                    rgb.insert(rgb.end(), {static_cast<uint8_t>((v >> 11) << 3), static_cast<uint8_t>(((v >> 5) & 63) << 2),
                                           static_cast<uint8_t>((v & 31) << 3)});
                } else {
                    rgb.insert(rgb.end(), {p[2], p[1], p[0]});
                }
            }
        }
        return rgb;
    }

private:
    Screen geometry(const std::string& name) const {
        const std::string folder = file("sys/class/graphics/" + name + "/");
        const std::string size = GetFileContents(folder + "virtual_size");
        return Screen{std::stoi(size), std::stoi(size.substr(size.find(',') + 1)),
                      std::stoi(GetFileContents(folder + "bits_per_pixel")), std::stoi(GetFileContents(folder + "stride"))};
    }
};
