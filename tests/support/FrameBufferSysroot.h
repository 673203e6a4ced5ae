// A system root ($VYR_SYSROOT, set while it lives) with framebuffers: each
// has its sysfs folder (virtual_size, bits_per_pixel, stride) and a regular
// file for /dev/<name>, which a test decodes back into an RGB picture.

#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"

class FrameBufferSysroot {
public:
    struct Screen {
        int width;
        int height;
        int bitsPerPixel;
        int stride;
    };

    // The root is made in `folder`.
    explicit FrameBufferSysroot(const std::string& folder = "/tmp") {
        std::string pattern = folder + "/vyr-fbroot-XXXXXX";
        root = mkdtemp(pattern.data());
        const char* old = getenv("VYR_SYSROOT");
        if (old) {
            previous = old;
        }
        setenv("VYR_SYSROOT", root.c_str(), 1);
    }
    ~FrameBufferSysroot() {
        if (previous.empty()) {
            unsetenv("VYR_SYSROOT");
        } else {
            setenv("VYR_SYSROOT", previous.c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    FrameBufferSysroot(const FrameBufferSysroot&) = delete;
    FrameBufferSysroot& operator=(const FrameBufferSysroot&) = delete;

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

    const std::string& path() const { return root; }
    std::string file(const std::string& relative) const { return root + "/" + relative; }
    void write(const std::string& relative, const std::string& contents) const {
        std::filesystem::create_directories(std::filesystem::path(file(relative)).parent_path());
        std::ofstream(file(relative), std::ios::binary | std::ios::trunc) << contents;
    }

private:
    Screen geometry(const std::string& name) const {
        const std::string folder = file("sys/class/graphics/" + name + "/");
        const std::string size = GetFileContents(folder + "virtual_size");
        return Screen{std::stoi(size), std::stoi(size.substr(size.find(',') + 1)),
                      std::stoi(GetFileContents(folder + "bits_per_pixel")), std::stoi(GetFileContents(folder + "stride"))};
    }

    std::string root;
    std::string previous;
};
