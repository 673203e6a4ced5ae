/*
 * Reads a whole text file, as one string or as lines without their newlines; a file that cannot be
 * opened gives an empty result.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// What the fixture programs and the in-memory board wrote.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}
