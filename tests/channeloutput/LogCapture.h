#pragma once

#include <string>

#include "base/files.h"
#include "base/log.h"
#include "support/TempMediaDir.h"

// The log, written to a file for the life of the object, with the levels of
// `levelText` in force; the console and the previous levels come back after.
class LogCapture {
public:
    explicit LogCapture(const std::string& levelText) : savedLevels(GetLogLevelString()) {
        SetLogLevelComplex(levelText);
        SetLogFile(path(), false);
    }
    ~LogCapture() {
        SetLogFile("", true);
        SetLogLevelComplex(savedLevels);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return GetFileContents(path()); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    std::string path() const { return media.file("logs/capture.log"); }

    TempMediaDir media;
    std::string savedLevels;
};
