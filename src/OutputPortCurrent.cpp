/*
 * Turns raw sensor readings into milliamps for one port; the file-backed sensor opens its file
 * once and rereads it from the start for each reading.
 */
#include "OutputPortCurrent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

float CurrentMonitorBase::milliamps() {
    // With offset 10 and scale 2, a raw 25 gives (25 - 10) * 2 = 30 mA, while a raw 4 gives 0.
    return std::max(0.0f, getRawValue() - offset) * scale;
}

FileCurrentMonitor::FileCurrentMonitor(const std::string& path) :
    fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (!fd.valid()) {
        LogWarn(Loggers::ChannelOut, "Current sensor file %s cannot be opened (%s); the port reads 0 mA\n",
                path.c_str(), strerror(errno));
    }
}

float FileCurrentMonitor::getRawValue() {
    if (!fd.valid()) {
        return 0.0f;
    }
    constexpr int READS = 3;
    long total = 0;
    for (int i = 0; i < READS; i++) {
        char text[13] = {};
        const ssize_t got = pread(fd.get(), text, 12, 0);
        text[got > 0 ? got : 0] = 0;
        total += strtol(text, nullptr, 10);
    }
    return float(total) / float(READS);
}
