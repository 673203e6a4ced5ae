#include "daemon/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Sequence.h"
#include "base/UniqueFd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/version.h"
#include "base/warnings.h"
#include "vyrd.h"

namespace {

constexpr const char* PLATFORM_NAME = "VA64";
constexpr int MAX_FRAMES = 128;
constexpr size_t KEPT_ARCHIVES = 10;
// A report younger than this means the daemon is crashing over and over;
// one archive of that is enough.
constexpr time_t RECENT_CRASH_SECONDS = 60;
// The debugger's own children (it may hang in them) are killed first, then
// the debugger itself.
constexpr unsigned DEBUGGER_CHILDREN_LIMIT_S = 10;
constexpr unsigned DEBUGGER_LIMIT_S = 20;
// Limits of the other programs the handler runs. With the debugger they add
// up to less than CrashReportTimeLimit's default, so a handler that is not
// stuck finishes before its alarm.
constexpr std::chrono::seconds BOOT_LOG_PROGRAM_LIMIT{5};
constexpr std::chrono::seconds ZIP_LIMIT{15};
constexpr int UPLOAD_LIMIT_S = 120;
constexpr std::chrono::seconds UPLOAD_PROGRAM_LIMIT{UPLOAD_LIMIT_S + 5};
// Armed before the setting can be read: the settings lock may be held by
// the thread that crashed.
constexpr unsigned DEFAULT_TIME_LIMIT_S =
    SettingsTable::ENTRIES[SettingsTable::find("CrashReportTimeLimit")].number;

std::atomic<bool> inCrashHandler{false};

// An argument vector for exec, built before a fork so that the child need
// not allocate (another thread may have held the allocator's lock).
class ArgVector {
public:
    explicit ArgVector(std::vector<std::string> args) : args_(std::move(args)) {
        for (auto& arg : args_) {
            pointers_.push_back(arg.data());
        }
        pointers_.push_back(nullptr);
    }
    ArgVector(const ArgVector&) = delete;
    ArgVector& operator=(const ArgVector&) = delete;
    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> pointers_;
};

// Only async-signal-safe calls from here on: it runs in a fork of a
// multi-threaded process. `parent` is the pid of the process that forked.
[[noreturn]] void execProgram(pid_t parent, const char* path, char* const argv[], int outputFd,
                              const char* workDir) {
    // A program must not outlive a handler that its alarm ended.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent) {
        _exit(1);
    }
    // The crash signal is blocked while the handler runs and a fork inherits
    // the mask; the program must not.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // What it writes (the archive above all) is for this user only.
    umask(077);
    if (outputFd >= 0 && dup2(outputFd, STDOUT_FILENO) < 0) {
        _exit(1);
    }
    if (workDir && chdir(workDir) != 0) {
        _exit(1);
    }
    CloseOpenFiles();
    execv(path, argv);
    _exit(1);
}

void waitForChild(pid_t child) {
    // With SA_NOCLDWAIT the child is reaped by itself and the wait ends with
    // ECHILD once it is gone.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// While the handler runs, its children's exit statuses are kept for it
// (the daemon otherwise has them reaped unseen); the daemon's action comes
// back when the handler returns.
class ChildStatusesKept {
public:
    ChildStatusesKept() {
        struct sigaction keep{};
        keep.sa_handler = SIG_DFL;
        sigemptyset(&keep.sa_mask);
        saved_ = sigaction(SIGCHLD, &keep, &previous_) == 0;
    }
    ~ChildStatusesKept() {
        if (saved_) {
            sigaction(SIGCHLD, &previous_, nullptr);
        }
    }
    ChildStatusesKept(const ChildStatusesKept&) = delete;
    ChildStatusesKept& operator=(const ChildStatusesKept&) = delete;

private:
    struct sigaction previous_{};
    bool saved_ = false;
};

// Runs `path` with `args` (argv[0] first) and waits for it at most `limit`;
// then it is killed. Returns its exit status, or -1 when it could not start,
// was killed or did not finish in time (that is logged).
int runProgram(const std::string& path, std::vector<std::string> args, std::chrono::seconds limit,
               int outputFd = -1, const std::string& workDir = "") {
    ArgVector argv(std::move(args));
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        execProgram(parent, path.c_str(), argv.get(), outputFd, workDir.empty() ? nullptr : workDir.c_str());
    }
    if (child < 0) {
        LogErr(Loggers::General, "Cannot start %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t result = waitpid(child, &status, WNOHANG);
        if (result == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (result < 0 && errno != EINTR) {
            LogErr(Loggers::General, "Cannot learn how %s ended: %s\n", path.c_str(), strerror(errno));
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitForChild(child);
            LogErr(Loggers::General, "%s did not finish within %lld s and was stopped\n", path.c_str(),
                   (long long)limit.count());
            return -1;
        }
        usleep(50000);
    }
}

std::string crashLogPath() {
    std::string dir = GetRuntimeDir();
    return dir.empty() ? "" : dir + "/vyrd_crash.log";
}

std::string programPath() {
    char path[512];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, n) : "";
}

bool IsDebuggerPresent() {
    UniqueFd fd(open(SystemPath("/proc/self/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    char status[1024];
    ssize_t n = read(fd.get(), status, sizeof(status) - 1);
    if (n <= 0) {
        return false;
    }
    status[n] = '\0';
    const char* field = strstr(status, "TracerPid:");
    return field && strtol(field + strlen("TracerPid:"), nullptr, 10) != 0;
}

// One child of the debugger supervisor, polled without blocking.
struct SupervisedChild {
    pid_t pid;
    bool running = true;

    void poll() {
        if (!running) {
            return;
        }
        // 0: still running; its pid, or an error other than an interruption: gone.
        pid_t result = waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno != EINTR)) {
            running = false;
        }
    }
    void kill() const {
        if (running) {
            ::kill(pid, SIGKILL);
        }
    }
};

// Everything the supervisor needs, prepared before it is forked.
class DebuggerSupervisor {
public:
    DebuggerSupervisor(std::string crashLog, const std::string& program, const std::string& pidText)
        : crashLog_(std::move(crashLog)),
          gdbPath_(SystemPath("/usr/bin/gdb")),
          pkillPath_(SystemPath("/usr/bin/pkill")),
          gdbArgs_({"gdb", "--batch", "-n", "-ex", "thread apply all bt", "-ex", "info threads", "-ex", "bt",
                    "-ex", "detach", program, pidText}) {}

    // `permitted` ends (EOF) once the crashing process lets this one's
    // descendants trace it.
    [[noreturn]] void run(int permitted) const {
        char ignored;
        while (read(permitted, &ignored, 1) < 0 && errno == EINTR) {
        }
        // Wait for our own children normally, whatever the daemon set up.
        struct sigaction defaultAction{};
        defaultAction.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &defaultAction, nullptr);

        pid_t childrenWatchdog = startWatchdog(DEBUGGER_CHILDREN_LIMIT_S);
        if (childrenWatchdog < 0) {
            _exit(1);
        }
        pid_t debuggerWatchdog = startWatchdog(DEBUGGER_LIMIT_S);
        if (debuggerWatchdog < 0) {
            ::kill(childrenWatchdog, SIGKILL);
            _exit(1);
        }
        pid_t self = getpid();
        pid_t debugger = fork();
        if (debugger == 0) {
            runDebugger(self);
        }
        if (debugger < 0) {
            ::kill(childrenWatchdog, SIGKILL);
            ::kill(debuggerWatchdog, SIGKILL);
            _exit(1);
        }
        watch(SupervisedChild{debugger}, SupervisedChild{childrenWatchdog}, SupervisedChild{debuggerWatchdog});
    }

private:
    static pid_t startWatchdog(unsigned seconds) {
        pid_t watchdog = fork();
        if (watchdog == 0) {
            sleep(seconds);
            _exit(1);
        }
        return watchdog;
    }

    [[noreturn]] void runDebugger(pid_t supervisor) const {
        unlink(crashLog_.c_str());
        int fd = open(crashLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(1);
        }
        execProgram(supervisor, gdbPath_.c_str(), gdbArgs_.get(), -1, nullptr);
    }

    [[noreturn]] void watch(SupervisedChild debugger, SupervisedChild childrenWatchdog,
                            SupervisedChild debuggerWatchdog) const {
        bool debuggerChildrenKilled = false;
        for (;;) {
            usleep(100000);
            debugger.poll();
            childrenWatchdog.poll();
            debuggerWatchdog.poll();
            if (!debugger.running) {
                childrenWatchdog.kill();
                debuggerWatchdog.kill();
            } else if (!debuggerWatchdog.running) {
                debugger.kill();
                childrenWatchdog.kill();
            } else if (!childrenWatchdog.running && !debuggerChildrenKilled) {
                killChildrenOf(debugger.pid);
                debuggerChildrenKilled = true;
            }
            if (!debugger.running && !childrenWatchdog.running && !debuggerWatchdog.running) {
                _exit(1);
            }
        }
    }

    void killChildrenOf(pid_t parent) const {
        char parentText[16];
        snprintf(parentText, sizeof(parentText), "%d", (int)parent);
        char* const argv[] = {const_cast<char*>("pkill"), const_cast<char*>("-KILL"), const_cast<char*>("-P"),
                              parentText, nullptr};
        pid_t self = getpid();
        pid_t pkill = fork();
        if (pkill == 0) {
            execProgram(self, pkillPath_.c_str(), argv, -1, nullptr);
        }
        if (pkill > 0) {
            waitForChild(pkill);
        }
    }

    std::string crashLog_;
    std::string gdbPath_;
    std::string pkillPath_;
    ArgVector gdbArgs_;
};

// Has gdb attach to this process and write every thread's stack to the crash
// log. True when that gave a non-empty log.
bool TraceWithDebugger(const std::string& crashLog, const std::string& pidText) {
    if (crashLog.empty()) {
        return false;
    }
    DebuggerSupervisor supervisor(crashLog, programPath(), pidText);
    unlink(crashLog.c_str());
    int permission[2];
    if (pipe2(permission, O_CLOEXEC) != 0) {
        LogErr(Loggers::General, "Cannot start the debugger supervisor: %s\n", strerror(errno));
        return false;
    }
    UniqueFd permitted(permission[0]);
    UniqueFd permit(permission[1]);
    pid_t child = fork();
    if (child == 0) {
        close(permit.get());
        supervisor.run(permitted.get());
    }
    if (child < 0) {
        LogErr(Loggers::General, "Cannot start the debugger supervisor: %s\n", strerror(errno));
        return false;
    }
    // Yama's ptrace scope would otherwise refuse a debugger that is not our
    // parent. Only the supervisor's descendants may trace us. Without Yama
    // the call fails and nothing needs permitting.
    prctl(PR_SET_PTRACER, child, 0, 0, 0);
    // The supervisor starts the debugger once this end closes.
    permit.reset();
    waitForChild(child);
    prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    std::string stack = GetFileContents(crashLog);
    if (stack.empty()) {
        return false;
    }
    LogErr(Loggers::General, "Stack: \n%s\n", stack.c_str());
    return true;
}

// The crashing thread's own stack, when no debugger could give all of them.
void WriteBacktrace(const std::string& crashLog) {
    void* frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);
    std::unique_ptr<char*, decltype(&free)> symbols(backtrace_symbols(frames, count), &free);
    UniqueFd log(crashLog.empty() ? -1 : open(crashLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!crashLog.empty() && !log.valid()) {
        LogErr(Loggers::General, "Cannot write crash log %s: %s\n", crashLog.c_str(), strerror(errno));
    }
    if (!symbols) {
        // No memory for the texts: the raw frames still go to the log.
        if (log.valid()) {
            backtrace_symbols_fd(frames, count, log.get());
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        LogErr(Loggers::General, "  %s\n", symbols.get()[i]);
    }
    for (int i = 0; i < count; i++) {
        printf("  %s\n", symbols.get()[i]);
        if (log.valid()) {
            std::string line = std::string(symbols.get()[i]) + "\n";
            (void)!write(log.get(), line.data(), line.size());
        }
    }
    fflush(stdout);
    if (log.valid()) {
        (void)!write(log.get(), "\n", 1);
    }
}

struct CrashFolderEntry {
    std::string path;
    struct timespec modified;
};

// Deletes the oldest archives (by modification time; names start with the
// version, which says nothing of age) down to KEPT_ARCHIVES. True when one
// of the folder's entries is a very recent crash report.
bool PruneCrashFolder(const std::string& folder) {
    std::vector<CrashFolderEntry> entries;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        struct stat st{};
        if (stat(entry.path().c_str(), &st) != 0) {
            continue;  // gone meanwhile
        }
        entries.push_back({entry.path().string(), st.st_mtim});
    }
    std::sort(entries.begin(), entries.end(), [](const CrashFolderEntry& a, const CrashFolderEntry& b) {
        return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.path) <
               std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.path);
    });

    time_t now = time(nullptr);
    bool recent = std::any_of(entries.begin(), entries.end(), [now](const CrashFolderEntry& entry) {
        return now - entry.modified.tv_sec < RECENT_CRASH_SECONDS;
    });
    size_t excess = entries.size() > KEPT_ARCHIVES ? entries.size() - KEPT_ARCHIVES : 0;
    for (size_t i = 0; i < excess; i++) {
        if (unlink(entries[i].path.c_str()) != 0) {
            LogErr(Loggers::General, "Cannot delete old crash report %s: %s\n", entries[i].path.c_str(),
                   strerror(errno));
        }
    }
    return recent;
}

// A part of an archive name: any character outside [A-Za-z0-9._-] becomes
// '_', so no setting can lead the name out of the folder.
std::string NamePart(std::string text) {
    for (char& c : text) {
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') {
            c = '_';
        }
    }
    return text;
}

// Relative to the media directory.
std::string ArchiveName() {
    std::string uuid = getSetting("SystemUUID");
    return "crashes/vyr-" + NamePart(PLATFORM_NAME) + "-" + NamePart(getVyrVersion()) + "-" +
           NamePart(uuid.empty() ? "unknown" : uuid) + "-" + NamePart(GetTimeStr("%Y-%m-%d_%H-%M-%S")) + ".zip";
}

// In any case, so that a key spelt otherwise does not slip through.
bool IsSecretKey(const std::string& key) {
    static const char* const SECRET_WORDS[] = {"password", "token", "secret", "key"};
    std::string lower = toLowerCopy(key);
    return std::any_of(std::begin(SECRET_WORDS), std::end(SECRET_WORDS),
                       [&lower](const char* word) { return contains(lower, word); });
}

// The settings file with the value of every secret replaced, line for line.
std::string RedactedSettings(const std::string& text) {
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && IsSecretKey(line.substr(0, eq))) {
            line = line.substr(0, eq + 1) + " \"REDACTED\"";
        }
        out += line + "\n";
    }
    return out;
}

// A copy of the settings without secrets, named "settings" in a folder of
// the private runtime folder; removed again once the report is packed.
class RedactedSettingsCopy {
public:
    RedactedSettingsCopy(const std::string& media, const std::string& runtimeDir) {
        if (runtimeDir.empty()) {
            LogErr(Loggers::General,
                   "No private folder for a copy of the settings; the crash report leaves them out\n");
            return;
        }
        std::string folder = runtimeDir + "/crash-report";
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            LogErr(Loggers::General, "Cannot create %s, the crash report leaves the settings out: %s\n",
                   folder.c_str(), strerror(errno));
            return;
        }
        std::string path = folder + "/settings";
        if (!WriteFileAtomically(path, RedactedSettings(GetFileContents(media + "/settings")), 0600)) {
            LogErr(Loggers::General, "Cannot write %s; the crash report leaves the settings out\n", path.c_str());
            return;
        }
        path_ = path;
    }
    ~RedactedSettingsCopy() {
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
    }
    RedactedSettingsCopy(const RedactedSettingsCopy&) = delete;
    RedactedSettingsCopy& operator=(const RedactedSettingsCopy&) = delete;

    // Empty when there is no copy.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The kernel log and the journal of our services, as <media>/tmp/boot.log.
void WriteBootLog(const std::string& media) {
    std::string path = media + "/tmp/boot.log";
    UniqueFd log(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!log.valid()) {
        LogErr(Loggers::General, "Cannot write %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    runProgram(SystemPath("/bin/dmesg"), {"dmesg", "-T"}, BOOT_LOG_PROGRAM_LIMIT, log.get());
    runProgram(SystemPath("/bin/journalctl"),
               {"journalctl", "-b", "-u", "vyrinit", "-u", "vyroled", "-u", "vyr_postnetwork"},
               BOOT_LOG_PROGRAM_LIMIT, log.get());
}

// `settingsCopy`: the settings without secrets (level 2 and above), or empty.
std::vector<std::string> ZipArguments(int level, const std::string& archive, const std::string& crashLog,
                                      const std::string& settingsCopy) {
    std::vector<std::string> args = {"zip", "-r", archive};
    if (!crashLog.empty()) {
        args.push_back(crashLog);
    }
    args.push_back("vyr-info.json");
    if (!settingsCopy.empty()) {
        args.push_back(settingsCopy);
    }
    if (level >= 3) {
        for (const char* item : {"config", "tmp", "logs/vyrd.log", "logs/apache2-error.log", "playlists"}) {
            args.push_back(item);
        }
        args.push_back(SystemPath("/etc/vyr"));
    }
    return args;
}

void UploadCrashReport(const std::string& media, const std::string& archive) {
    std::string host = getSetting("CrashReportHost");
    if (host.empty()) {
        LogInfo(Loggers::General, "Crash report %s/%s kept here; set CrashReportHost to upload crash reports\n",
                media.c_str(), archive.c_str());
        return;
    }
    runProgram(SystemPath("/usr/bin/curl"),
               {"curl", "--silent", "--show-error", "--proto", "=https", "--connect-timeout", "10", "--max-time",
                std::to_string(UPLOAD_LIMIT_S), "--output", "/dev/null", "--form", "userfile=@" + archive,
                "https://" + host + "/crashUpload/index.php"},
               UPLOAD_PROGRAM_LIMIT, -1, media);
}

// True when zip made the archive; it is then readable by this user only.
bool PackArchive(int level, const std::string& media, const std::string& archive, const std::string& crashLog) {
    std::optional<RedactedSettingsCopy> settings;
    if (level >= 2) {
        settings.emplace(media, GetRuntimeDir());
    }
    int status = runProgram(SystemPath("/usr/bin/zip"),
                            ZipArguments(level, archive, crashLog, settings ? settings->path() : ""), ZIP_LIMIT, -1,
                            media);
    if (status != 0) {
        LogErr(Loggers::General,
               "Crash report %s/%s could not be made (zip ended with status %d); the crash log stays at %s\n",
               media.c_str(), archive.c_str(), status, crashLog.c_str());
        return false;
    }
    std::string path = media + "/" + archive;
    if (chmod(path.c_str(), 0600) != 0) {
        LogErr(Loggers::General, "Cannot make crash report %s private, so it is removed: %s\n", path.c_str(),
               strerror(errno));
        unlink(path.c_str());
        return false;
    }
    return true;
}

void ArchiveCrashReport(int level, const std::string& crashLog) {
    std::string media = getVyrMediaDir();
    std::string folder = media + "/crashes";
    if (mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) {
        LogErr(Loggers::General, "Cannot create %s, no crash report archived: %s\n", folder.c_str(), strerror(errno));
        return;
    }
    SetFilePerms(folder, true);
    if (PruneCrashFolder(folder)) {
        LogErr(Loggers::General, "Very recent crash report found, not uploading\n");
        return;
    }
    std::string archive = ArchiveName();
    if (level >= 3) {
        WriteBootLog(media);
    }
    if (PackArchive(level, media, archive, crashLog)) {
        UploadCrashReport(media, archive);
    }
}

// The code the signal interrupted may be about to read errno; a handler
// that returns gives it back unchanged.
class ErrnoKept {
public:
    ErrnoKept() = default;
    ~ErrnoKept() { errno = saved_; }
    ErrnoKept(const ErrnoKept&) = delete;
    ErrnoKept& operator=(const ErrnoKept&) = delete;

private:
    int saved_ = errno;
};

// Ends the process when the handler itself hangs, in a lock that the
// crashed thread held or in a program that outlives its limit. Its own
// bounds keep a handler that is not stuck well within the limit.
class HandlerAlarm {
public:
    HandlerAlarm() {
        struct sigaction end{};
        end.sa_handler = SIG_DFL;
        sigemptyset(&end.sa_mask);
        sigaction(SIGALRM, &end, nullptr);
        sigset_t alarmOnly;
        sigemptyset(&alarmOnly);
        sigaddset(&alarmOnly, SIGALRM);
        pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
        alarm(DEFAULT_TIME_LIMIT_S);
    }
    ~HandlerAlarm() { alarm(0); }
    HandlerAlarm(const HandlerAlarm&) = delete;
    HandlerAlarm& operator=(const HandlerAlarm&) = delete;

    void setLimit(unsigned seconds) { alarm(seconds); }
};

[[noreturn]] void LeaveCrashWarning() {
    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveAllWarnings();
    WarningHolder::AddWarning(1, "VYRD has crashed.  Check crash reports.", {});
    WarningHolder::WriteWarningsFile();
    // Not exit(): static destructors would run while other threads still
    // use what they destroy.
    _exit(255);
}

}  // namespace

void handleCrash(int signum) {
    if (inCrashHandler.exchange(true)) {
        return;
    }
    ErrnoKept interruptedErrno;
    HandlerAlarm handlerAlarm;
    handlerAlarm.setLimit(getSettingInt("CrashReportTimeLimit"));
    ChildStatusesKept childStatuses;
    int level = getSettingInt("ShareCrashData");
    LogErr(Loggers::General, "Crash handler called:  %d\n", signum);
    Sequence::StatusSnapshot playing;
    if (sequence && sequence->TryGetStatusSnapshot(playing) && !playing.filename.empty()) {
        LogErr(Loggers::General, "   while playing  %s  at  %d ms\n", playing.filename.c_str(), playing.msElapsed);
    }

    std::string crashLog = crashLogPath();
    std::string pidText = std::to_string(getpid());
    // Under a debugger a second one cannot attach; the one present already
    // sees every thread.
    if (IsDebuggerPresent() || !TraceWithDebugger(crashLog, pidText)) {
        WriteBacktrace(crashLog);
    }
    if (level > 0) {
        ArchiveCrashReport(level, crashLog);
    }

    runMainVyrdLoop = 0;
    if (signum == SIGQUIT || signum == SIGUSR1) {
        inCrashHandler = false;
        return;
    }
    // The guard stays set: a fault while the process ends must not run the
    // handler again.
    LeaveCrashWarning();
}
