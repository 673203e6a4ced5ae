/*
 * Reads the monotonic clock for durations and the local wall clock for texts. All the elapsed-time
 * functions share one microsecond reading, so their values can be compared after scaling.
 */
#include "base/timeutil.h"

#include <cstdio>
#include <cerrno>
#include <ctime>

namespace {
uint64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

std::string formatNow(const std::string& format, const char* fallback) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[128];
    // strftime returns 0 when the result does not fit the buffer, and the text is then empty.
    size_t n = strftime(buf, sizeof(buf), format.empty() ? fallback : format.c_str(), &local);
    return std::string(buf, n);
}
} // namespace

uint64_t GetTime() { return monotonicMicros(); }
uint64_t GetTimeMicros() { return monotonicMicros(); }
uint64_t GetTimeMS() { return monotonicMicros() / 1000; }

std::string GetTimeStr(const std::string& format) { return formatNow(format, "%H:%M"); }
std::string GetDateStr(const std::string& format) { return formatNow(format, "%Y-%m-%d"); }

std::string secondsToTime(int seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    char buf[32];
    // 3599 gives "59:59" and 3600 gives "01:00:00"; hours are not wrapped at 24.
    if (seconds >= 3600) {
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    } else {
        snprintf(buf, sizeof(buf), "%02d:%02d", seconds / 60, seconds % 60);
    }
    return buf;
}

void SleepFully(int milliseconds) {
    // The same variable is request and remainder, so a sleep interrupted by a signal resumes with
    // only the time left.
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
    }
}
