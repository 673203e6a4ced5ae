/*
 * Each libav message is formatted under one lock, dropped when it equals the one before it, and
 * passed to the MediaOut log with the media name last set. The lock guards that name, the last
 * line and the prefix state, as decoder threads may log at the same time.
 */
#include "mediaoutput/FFmpegLog.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "base/log.h"

namespace {

std::mutex logLock;
std::string mediaName;
char lastLine[256];
int printPrefix = 1;

// Lines that are warnings to the library but routine for media files.
bool Routine(const char* line) {
    return strstr(line, "Could not update timestamps") || strstr(line, "Estimating duration from bitrate");
}

void LogCallback(void* avcl, int level, const char* format, va_list args) {
    std::lock_guard lock(logLock);
    char line[256];
    av_log_format_line(avcl, level, format, args, line, sizeof line, &printPrefix);
    if (strcmp(line, lastLine) == 0) {
        return;
    }
    // This fits: both buffers hold 256 bytes, and the library ends even a shortened line with a
    // null.
    strcpy(lastLine, line);
    const char* name = mediaName.c_str();
    // FFmpeg's level numbers grow with verbosity, so the tests run from the chattiest level down
    // to errors.
    if (level >= AV_LOG_DEBUG) {
        LogExcess(Loggers::MediaOut, "Debug: \"%s\" - %s", name, line);
    } else if (level >= AV_LOG_VERBOSE || (level >= AV_LOG_WARNING && Routine(line))) {
        LogDebug(Loggers::MediaOut, "Verbose: \"%s\" - %s", name, line);
    } else if (level >= AV_LOG_INFO) {
        LogInfo(Loggers::MediaOut, "Info: \"%s\" - %s", name, line);
    } else if (level >= AV_LOG_WARNING) {
        LogWarn(Loggers::MediaOut, "Warn: \"%s\" - %s", name, line);
    } else {
        LogErr(Loggers::MediaOut, "\"%s\" - %s", name, line);
    }
}

} // namespace

void InstallFFmpegLog() {
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    av_log_set_callback(LogCallback);
}

void SetFFmpegLogMedia(const std::string& name) {
    std::lock_guard lock(logLock);
    mediaName = name;
}
