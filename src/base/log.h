#pragma once

#include <atomic>
#include <string>
#include <vector>

// Levelled logging per area. Each area has its own level (1 error .. 5
// excessive); a message is written when its level is at or below the area's.

enum LogLevel {
    LOG_ERR = 1,
    LOG_WARN = 2,
    LOG_INFO = 3,
    LOG_DEBUG = 4,
    LOG_EXCESSIVE = 5,
};

class VyrLoggerInstance {
public:
    VyrLoggerInstance(const char* name, const char* description);
    VyrLoggerInstance(const VyrLoggerInstance&) = delete;
    VyrLoggerInstance& operator=(const VyrLoggerInstance&) = delete;

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    int level() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }

private:
    std::string name_;
    std::string description_;
    std::atomic<int> level_{LOG_INFO};
};

// The areas, in the order the usage text lists them.
namespace Loggers {
extern VyrLoggerInstance ChannelData;
extern VyrLoggerInstance ChannelOut;
extern VyrLoggerInstance Command;
extern VyrLoggerInstance Control;
extern VyrLoggerInstance E131Bridge;
extern VyrLoggerInstance Effect;
extern VyrLoggerInstance General;
extern VyrLoggerInstance GPIO;
extern VyrLoggerInstance HTTP;
extern VyrLoggerInstance MediaOut;
extern VyrLoggerInstance Playlist;
extern VyrLoggerInstance Plugin;
extern VyrLoggerInstance Schedule;
extern VyrLoggerInstance Sequence;
extern VyrLoggerInstance Setting;
extern VyrLoggerInstance Sync;
} // namespace Loggers

class VyrLogger {
public:
    // Every area, in usage-text order.
    static const std::vector<VyrLoggerInstance*>& all();
    // Applies the log level setting ("LogLevel", a level text) once the
    // settings store is loaded.
    static void Init();
};

bool WillLog(int level, const VyrLoggerInstance& logger);

void _LogWrite(const char* file, int line, int level, const VyrLoggerInstance& logger,
               const char* format, ...) __attribute__((format(printf, 5, 6)));

#define VYR_LOG(level, logger, format, ...)                                                \
    do {                                                                                   \
        if (WillLog(level, logger))                                                        \
            _LogWrite(__FILE__, __LINE__, level, logger, format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define LogErr(logger, format, ...) VYR_LOG(LOG_ERR, logger, format __VA_OPT__(, ) __VA_ARGS__)
#define LogWarn(logger, format, ...) VYR_LOG(LOG_WARN, logger, format __VA_OPT__(, ) __VA_ARGS__)
#define LogInfo(logger, format, ...) VYR_LOG(LOG_INFO, logger, format __VA_OPT__(, ) __VA_ARGS__)
#define LogDebug(logger, format, ...) VYR_LOG(LOG_DEBUG, logger, format __VA_OPT__(, ) __VA_ARGS__)
#define LogExcess(logger, format, ...) \
    VYR_LOG(LOG_EXCESSIVE, logger, format __VA_OPT__(, ) __VA_ARGS__)

// Writes `len` bytes of `data` as hex, `perLine` bytes a line, under `title`,
// at debug level.
void HexDump(const char* title, const void* data, int len, const VyrLoggerInstance& logger,
             int perLine = 16);

// Directs the log to `path` (empty: no file). With `toConsole` every line is
// also written to standard output. An unwritable file is reported on standard
// error and logging continues on the console.
void SetLogFile(const std::string& path, bool toConsole);
// Until the next SetLogFile, console lines go to standard error instead: a
// program calls this before it has chosen where its log goes, so that what
// it prints on standard output meanwhile (a usage text, a version) stays
// its own.
void LogToStandardErrorUntilLogFileIsSet();
bool loggingToFile();

// Parses a level text: "level" for every area, or "level:area,area;level:area"
// (a bare level may lead and sets every area first). Level names: error, warn,
// info, debug, excess (also "excessive" and the digits 1-5); area names are
// matched without regard to case. Returns false and changes nothing when the
// text does not parse.
bool SetLogLevelComplex(const std::string& levelText);
// The current levels as a text that SetLogLevelComplex reads back unchanged.
std::string GetLogLevelString();
// The most verbose level any area is set to.
int MinimumLogLevel();
std::string LogLevelToString(int level);
// -1 when `text` names no level.
int LogLevelFromString(const std::string& text);
