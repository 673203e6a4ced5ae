/*
 * Gives tests a place to keep sequence files and the means to fill and read them. A TempFolder
 * hands out paths, and its destructor deletes everything beneath them, so it must outlive every
 * use of those paths. The byte helpers work in binary mode and replace or return whole files.
 * writeCounterFile drives a writer through its full cycle: create, headers, frames, finish.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vseq/VSEQPatterns.h"
#include "vseq/VSEQWriter.h"

// A private folder for one test's sequence files, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/vyr-vseq-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() {
        // With an error code passed in, a failed removal is dropped instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            out.push_back(entry.path().filename());
        }
        return out;
    }

private:
    std::string path_;
};

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `frames` frames of the counter pattern; true when the file is complete.
inline bool writeCounterFile(const std::string& path, VSEQWriter::Options options, uint32_t frames,
                             const std::vector<std::pair<std::string, std::vector<uint8_t>>>& headers = {}) {
    auto writer = VSEQWriter::create(path, options);
    if (!writer) return false;
    for (const auto& [code, data] : headers) {
        if (!writer->addVariableHeader(code, data)) return false;
    }
    // One buffer serves every frame, refilled before each addFrame.
    std::vector<uint8_t> channels(options.channelCount);
    vseq::Pattern counter;
    for (uint32_t f = 0; f < frames; f++) {
        vseq::fillPatternFrame(counter, f, frames, channels);
        if (!writer->addFrame(channels)) return false;
    }
    return writer->finish();
}
