/*
 * Creates a unique directory tree and points the process environment at it, then restores the
 * variable and deletes the tree on destruction. As the environment is process-wide, overlapping
 * instances must be destroyed in reverse order.
 */
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

// A fresh media directory for one test, named by VYR_MEDIA_DIR while it lives.
class TempMediaDir {
public:
    TempMediaDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/vyr-media-XXXXXX";
        path_ = mkdtemp(pattern);
        for (const char* sub : {"config", "tmp", "logs", "playlists", "sequences", "scripts"}) {
            std::filesystem::create_directories(path_ + "/" + sub);
        }
        const char* old = getenv("VYR_MEDIA_DIR");
        if (old) {
            // Copied before setenv, which may invalidate the pointer getenv returned.
            previous_ = old;
            hadPrevious_ = true;
        }
        setenv("VYR_MEDIA_DIR", path_.c_str(), 1);
    }
    ~TempMediaDir() {
        if (hadPrevious_) {
            setenv("VYR_MEDIA_DIR", previous_.c_str(), 1);
        } else {
            unsetenv("VYR_MEDIA_DIR");
        }
        // The error_code overload keeps a filesystem error from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempMediaDir(const TempMediaDir&) = delete;
    TempMediaDir& operator=(const TempMediaDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }
    void write(const std::string& relative, const std::string& contents) const {
        std::ofstream(file(relative), std::ios::binary | std::ios::trunc) << contents;
    }

private:
    std::string path_;
    std::string previous_;
    // Tells a variable that was set but empty from one that was unset.
    bool hadPrevious_ = false;
};
