/*
 * Filters log messages by area and level and writes those that pass to a file, the console or
 * both. The log macros ask WillLog first and call _LogWrite only when the area's atomic level lets
 * the message through. _LogWrite formats outside the lock and then writes to one shared sink,
 * whose mutex also guards the functions that redirect it. Levels are set from a compact text and
 * can be turned back into one, with VyrLogger::all() as the list of areas that lookup, bulk
 * setting and reporting walk.
 */
#include "base/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/settings.h"
#include "base/strings.h"

VyrLoggerInstance::VyrLoggerInstance(const char* name, const char* description) :
    name_(name), description_(description) {}

namespace Loggers {
// An area defined here must also be entered in VyrLogger::all(); otherwise a level text cannot
// name it and a bare level passes it by.
VyrLoggerInstance ChannelData("ChannelData", "channel data itself");
VyrLoggerInstance ChannelOut("ChannelOut", "channel output code");
VyrLoggerInstance Command("Command", "command processing");
VyrLoggerInstance Control("Control", "Control socket debugging");
VyrLoggerInstance E131Bridge("E131Bridge", "E1.31 bridge");
VyrLoggerInstance Effect("Effect", "Effects sequences");
VyrLoggerInstance General("General", "general messages");
VyrLoggerInstance GPIO("GPIO", "GPIO Input handling");
VyrLoggerInstance HTTP("HTTP", "HTTP API requests");
VyrLoggerInstance MediaOut("MediaOut", "Media file handling");
VyrLoggerInstance Playlist("Playlist", "Playlist handling");
VyrLoggerInstance Plugin("Plugin", "Plugin handling");
VyrLoggerInstance Schedule("Schedule", "Playlist scheduling");
VyrLoggerInstance Sequence("Sequence", "Sequence parsing");
VyrLoggerInstance Setting("Setting", "Settings parsing");
VyrLoggerInstance Sync("Sync", "Player/Remote Synchronization");
} // namespace Loggers

const std::vector<VyrLoggerInstance*>& VyrLogger::all() {
    using namespace Loggers;
    static const std::vector<VyrLoggerInstance*> loggers = {
        &ChannelData, &ChannelOut, &Command, &Control, &E131Bridge, &Effect,
        &General, &GPIO, &HTTP, &MediaOut, &Playlist, &Plugin,
        &Schedule, &Sequence, &Setting, &Sync};
    return loggers;
}

namespace {

// The sink: an optional file and optionally the console, swapped under a lock.
struct LogSink {
    std::mutex lock;
    // unique_ptr skips its deleter for a null pointer, so fclose runs only on a file that was
    // really opened.
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, fclose};
    bool toConsole = true;
    FILE* console = stdout;
};

LogSink& sink() {
    // Built on first use, so the sink exists whenever the first message arrives, even during
    // static initialization.
    static LogSink instance;
    return instance;
}

// Indexed by level. Levels start at 1, so slot 0 is a filler, and callers check the range before
// indexing.
const char* const LEVEL_NAMES[] = {"", "error", "warn", "info", "debug", "excess"};

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buf[40];
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
    // The milliseconds go right after the n characters strftime wrote: 45678901 ns divides to 45
    // and prints as ".045".
    snprintf(buf + n, sizeof(buf) - n, ".%03ld", now.tv_nsec / 1000000);
    return buf;
}

const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

VyrLoggerInstance* findLogger(const std::string& name) {
    for (auto* logger : VyrLogger::all()) {
        if (strcasecmp(logger->name().c_str(), name.c_str()) == 0) {
            return logger;
        }
    }
    return nullptr;
}

} // namespace

void VyrLogger::Init() {
    std::string level = getSetting("LogLevel");
    if (!level.empty() && !SetLogLevelComplex(level)) {
        LogErr(Loggers::Setting, "The setting LogLevel \"%s\" is not a valid level text; keeping %s\n",
               level.c_str(), GetLogLevelString().c_str());
    }
}

bool WillLog(int level, const VyrLoggerInstance& logger) {
    // Higher numbers are more verbose: an area at info (3) passes a warning (2) and drops a debug
    // message (4).
    return level <= logger.level();
}

void _LogWrite(const char* file, int line, int level, const VyrLoggerInstance& logger,
               const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 bytes is cut to fit the buffer.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    char prefix[160];
    snprintf(prefix, sizeof(prefix), "%s (%ld) %s:%d [%s] ", timestamp().c_str(),
             (long)syscall(SYS_gettid), baseName(file), line,
             level >= LOG_ERR && level <= LOG_EXCESSIVE ? LEVEL_NAMES[level] : "?");

    LogSink& s = sink();
    // Held across prefix and message, so that lines from different threads do not mix and
    // SetLogFile cannot close the file in between.
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.file) {
        fputs(prefix, s.file.get());
        fputs(message, s.file.get());
        fflush(s.file.get());
    }
    // Without a file the console is used even when `toConsole` is false, so messages still have
    // somewhere to go.
    if (s.toConsole || !s.file) {
        fputs(prefix, s.console);
        fputs(message, s.console);
        fflush(s.console);
    }
}

void HexDump(const char* title, const void* data, int len, const VyrLoggerInstance& logger,
             int perLine) {
    // The level is tested here because _LogWrite is called directly below, without the macro that
    // normally asks WillLog.
    if (!WillLog(LOG_DEBUG, logger) || len < 0 || perLine <= 0) {
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out = std::string(title) + ":\n";
    char cell[16];
    for (int offset = 0; offset < len; offset += perLine) {
        snprintf(cell, sizeof(cell), "%06x:", offset);
        out += cell;
        // The last row may be short: 20 bytes at 16 a line give a row at 000000 and one at 000010
        // with 4 bytes.
        for (int i = offset; i < std::min(len, offset + perLine); i++) {
            snprintf(cell, sizeof(cell), " %02x", bytes[i]);
            out += cell;
        }
        out += "\n";
    }
    _LogWrite(__FILE__, __LINE__, LOG_DEBUG, logger, "%s", out.c_str());
}

void SetLogFile(const std::string& path, bool toConsole) {
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, fclose};
    if (!path.empty()) {
        // Opened before the lock is taken, so a slow open does not hold up other threads'
        // messages. "a" keeps earlier content, and "e" closes the descriptor in programs this
        // process starts.
        file.reset(fopen(path.c_str(), "ae"));
        if (!file) {
            fprintf(stderr, "Cannot open log file %s: %s; logging to the console instead\n",
                    path.c_str(), strerror(errno));
        }
    }
    LogSink& s = sink();
    std::lock_guard<std::mutex> guard(s.lock);
    // The move closes the previous file, under the lock so that no writer is still using it. After
    // a failed open `file` is null, which sends the log to the console.
    s.file = std::move(file);
    s.toConsole = toConsole;
    s.console = stdout;
}

void LogToStandardErrorUntilLogFileIsSet() {
    LogSink& s = sink();
    std::lock_guard<std::mutex> guard(s.lock);
    s.console = stderr;
}

bool loggingToFile() {
    LogSink& s = sink();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.file != nullptr;
}

std::string LogLevelToString(int level) {
    if (level < LOG_ERR || level > LOG_EXCESSIVE) {
        return "unknown";
    }
    return LEVEL_NAMES[level];
}

int LogLevelFromString(const std::string& text) {
    std::string t = toLowerCopy(TrimWhiteSpace(text));
    static const std::map<std::string, int> names = {
        {"error", LOG_ERR}, {"err", LOG_ERR},          {"1", LOG_ERR},
        {"warn", LOG_WARN}, {"warning", LOG_WARN},     {"2", LOG_WARN},
        {"info", LOG_INFO}, {"3", LOG_INFO},           {"debug", LOG_DEBUG},
        {"4", LOG_DEBUG},   {"excess", LOG_EXCESSIVE}, {"excessive", LOG_EXCESSIVE},
        {"5", LOG_EXCESSIVE}};
    auto it = names.find(t);
    return it == names.end() ? -1 : it->second;
}

bool SetLogLevelComplex(const std::string& levelText) {
    // Parse everything first so that a bad text changes nothing.
    std::map<VyrLoggerInstance*, int> levels;
    std::vector<std::string> groups = split(levelText, ';');
    if (TrimWhiteSpace(levelText).empty()) {
        return false;
    }
    for (size_t g = 0; g < groups.size(); g++) {
        std::string group = TrimWhiteSpace(groups[g]);
        if (group.empty()) {
            continue;
        }
        size_t colon = group.find(':');
        // With no colon, `colon` is npos and substr takes the whole group, so a bare level and a
        // "level:areas" group are read by the same call.
        int level = LogLevelFromString(group.substr(0, colon));
        if (level < 0) {
            return false;
        }
        if (colon == std::string::npos) {
            if (g != 0) {
                return false;  // a bare level only leads the text
            }
            // "warn;debug:HTTP,Sync" first puts every area at 2 here, then the second group
            // overwrites HTTP and Sync with 4. Later groups win over earlier ones.
            for (auto* logger : VyrLogger::all()) {
                levels[logger] = level;
            }
            continue;
        }
        for (const std::string& name : split(group.substr(colon + 1), ',')) {
            VyrLoggerInstance* logger = findLogger(TrimWhiteSpace(name));
            if (!logger) {
                return false;
            }
            levels[logger] = level;
        }
    }
    // Reached with nothing collected when the text holds only separators, such as ";".
    if (levels.empty()) {
        return false;
    }
    // Each level is stored atomically but not all at once, so another thread may briefly see old
    // and new levels side by side.
    for (auto& [logger, level] : levels) {
        logger->setLevel(level);
    }
    return true;
}

std::string GetLogLevelString() {
    // The most common level leads as a bare level; the others follow as
    // "level:area,area" groups in level order.
    std::map<int, std::vector<std::string>> byLevel;
    for (auto* logger : VyrLogger::all()) {
        byLevel[logger->level()].push_back(logger->name());
    }
    int common = byLevel.begin()->first;
    for (auto& [level, names] : byLevel) {
        // The strict comparison keeps the lower level on a tie, because the map runs upward. With
        // HTTP and Sync at debug and the rest at info, the result is "info;debug:HTTP,Sync".
        if (names.size() > byLevel[common].size()) {
            common = level;
        }
    }
    std::string out = LogLevelToString(common);
    for (auto& [level, names] : byLevel) {
        if (level == common) {
            continue;
        }
        out += ";" + LogLevelToString(level) + ":";
        for (size_t i = 0; i < names.size(); i++) {
            out += (i ? "," : "") + names[i];
        }
    }
    return out;
}

int MinimumLogLevel() {
    int most = LOG_ERR;
    for (auto* logger : VyrLogger::all()) {
        // Most verbose means the largest number: areas at 2, 3 and 4 give 4.
        most = std::max(most, logger->level());
    }
    return most;
}
