#pragma once

#include <stdio.h>

#include <string>

// The contents of the files in a zip archive whose names match `pattern`
// (every file when it is empty), one after the other, read with unzip.
inline std::string ArchivedFiles(const std::string& archive, const std::string& pattern = "") {
    std::string command = "unzip -p '" + archive + "'" + (pattern.empty() ? "" : " '" + pattern + "'");
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}
