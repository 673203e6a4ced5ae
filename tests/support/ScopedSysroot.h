// A fresh folder that $VYR_SYSROOT names while it lives, so that every
// SystemPath leads into it; the value before comes back afterwards.

#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class ScopedSysroot {
public:
    // The folder is made in `parent`.
    explicit ScopedSysroot(const std::string& parent = "/tmp") {
        std::string pattern = parent + "/vyr-sysroot-XXXXXX";
        root = mkdtemp(pattern.data());
        const char* old = getenv("VYR_SYSROOT");
        if (old) {
            previous = old;
        }
        setenv("VYR_SYSROOT", root.c_str(), 1);
    }
    ~ScopedSysroot() {
        if (previous.empty()) {
            unsetenv("VYR_SYSROOT");
        } else {
            setenv("VYR_SYSROOT", previous.c_str(), 1);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScopedSysroot(const ScopedSysroot&) = delete;
    ScopedSysroot& operator=(const ScopedSysroot&) = delete;

    const std::string& path() const { return root; }
    std::string file(const std::string& relative) const { return root + "/" + relative; }
    void write(const std::string& relative, const std::string& contents) const {
        std::filesystem::create_directories(std::filesystem::path(file(relative)).parent_path());
        std::ofstream(file(relative), std::ios::binary | std::ios::trunc) << contents;
    }

private:
    std::string root;
    std::string previous;
};
