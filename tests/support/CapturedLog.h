#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/log.h"

// The log, written to a temporary file while the object lives, at the
// given levels (a SetLogLevelComplex text); the levels before come back
// afterwards.
class CapturedLog {
public:
    explicit CapturedLog(const std::string& levels = "info") : savedLevels(GetLogLevelString()) {
        char pattern[] = "/tmp/vyr-log-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        path = pattern;
        SetLogLevelComplex(levels);
        SetLogFile(path, false);
    }
    ~CapturedLog() {
        SetLogFile("", true);
        SetLogLevelComplex(savedLevels);
        unlink(path.c_str());
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const { return GetFileContents(path); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    std::string savedLevels;
    std::string path;
};
