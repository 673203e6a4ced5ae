#include "daemon/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sequence.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/settings.h"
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

std::atomic<bool> inCrashHandler{false};

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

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
// multi-threaded process.
[[noreturn]] void execProgram(const char* path, char* const argv[], int outputFd, const char* workDir) {
    // The crash signal is blocked while the handler runs and a fork inherits
    // the mask; the program must not.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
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

// Runs `path` with `args` (argv[0] first) and waits for it. Its result is not
// looked at: every caller goes on whatever it did.
void runProgram(const std::string& path, std::vector<std::string> args, int outputFd = -1,
                const std::string& workDir = "") {
    ArgVector argv(std::move(args));
    pid_t child = fork();
    if (child == 0) {
        execProgram(path.c_str(), argv.get(), outputFd, workDir.empty() ? nullptr : workDir.c_str());
    }
    if (child < 0) {
        LogErr(Loggers::General, "Cannot start %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    waitForChild(child);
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
    if (!fd) {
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

    [[noreturn]] void run() const {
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
        pid_t debugger = fork();
        if (debugger == 0) {
            runDebugger();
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

    [[noreturn]] void runDebugger() const {
        unlink(crashLog_.c_str());
        int fd = open(crashLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(1);
        }
        execProgram(gdbPath_.c_str(), gdbArgs_.get(), -1, nullptr);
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
        pid_t pkill = fork();
        if (pkill == 0) {
            execProgram(pkillPath_.c_str(), argv, -1, nullptr);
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
    // Yama's ptrace scope would otherwise refuse a debugger that is not our
    // parent.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    pid_t child = fork();
    if (child == 0) {
        supervisor.run();
    }
    if (child < 0) {
        LogErr(Loggers::General, "Cannot start the debugger supervisor: %s\n", strerror(errno));
        return false;
    }
    waitForChild(child);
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
    if (!crashLog.empty() && !log) {
        LogErr(Loggers::General, "Cannot write crash log %s: %s\n", crashLog.c_str(), strerror(errno));
    }
    if (!symbols) {
        // No memory for the texts: the raw frames still go to the log.
        if (log) {
            backtrace_symbols_fd(frames, count, log.get());
        }
        return;
    }
    for (int i = 0; i < count; i++) {
        LogErr(Loggers::General, "  %s\n", symbols.get()[i]);
    }
    for (int i = 0; i < count; i++) {
        printf("  %s\n", symbols.get()[i]);
        if (log) {
            std::string line = std::string(symbols.get()[i]) + "\n";
            (void)!write(log.get(), line.data(), line.size());
        }
    }
    fflush(stdout);
    if (log) {
        (void)!write(log.get(), "\n", 1);
    }
}

// Deletes the oldest archives (by name) down to KEPT_ARCHIVES. True when one
// of the folder's entries is a very recent crash report.
bool PruneCrashFolder(const std::string& folder) {
    std::vector<std::string> entries;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        entries.push_back(entry.path().string());
    }
    std::sort(entries.begin(), entries.end());

    bool recent = false;
    time_t now = time(nullptr);
    for (const auto& entry : entries) {
        struct stat st{};
        if (stat(entry.c_str(), &st) == 0 && now - st.st_mtime < RECENT_CRASH_SECONDS) {
            recent = true;
        }
    }
    size_t excess = entries.size() > KEPT_ARCHIVES ? entries.size() - KEPT_ARCHIVES : 0;
    for (size_t i = 0; i < excess; i++) {
        if (unlink(entries[i].c_str()) != 0) {
            LogErr(Loggers::General, "Cannot delete old crash report %s: %s\n", entries[i].c_str(), strerror(errno));
        }
    }
    return recent;
}

// Relative to the media directory.
std::string ArchiveName() {
    std::string uuid = getSetting("SystemUUID");
    return "crashes/vyr-" + std::string(PLATFORM_NAME) + "-" + getVyrVersion() + "-" +
           (uuid.empty() ? "unknown" : uuid) + "-" + GetTimeStr("%Y-%m-%d_%H-%M-%S") + ".zip";
}

// The kernel log and the journal of our services, as <media>/tmp/boot.log.
void WriteBootLog(const std::string& media) {
    std::string path = media + "/tmp/boot.log";
    UniqueFd log(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!log) {
        LogErr(Loggers::General, "Cannot write %s: %s\n", path.c_str(), strerror(errno));
        return;
    }
    runProgram(SystemPath("/bin/dmesg"), {"dmesg", "-T"}, log.get());
    runProgram(SystemPath("/bin/journalctl"),
               {"journalctl", "-b", "-u", "vyrinit", "-u", "vyroled", "-u", "vyr_postnetwork"}, log.get());
}

std::vector<std::string> ZipArguments(int level, const std::string& archive, const std::string& crashLog) {
    std::vector<std::string> args = {"zip", "-r", archive};
    if (!crashLog.empty()) {
        args.push_back(crashLog);
    }
    args.push_back("vyr-info.json");
    if (level >= 2) {
        args.push_back("settings");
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
                "120", "--output", "/dev/null", "--form", "userfile=@" + archive,
                "https://" + host + "/crashUpload/index.php"},
               -1, media);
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
    runProgram(SystemPath("/usr/bin/zip"), ZipArguments(level, archive, crashLog), -1, media);
    SetFilePerms(media + "/" + archive, false);
    UploadCrashReport(media, archive);
}

[[noreturn]] void LeaveCrashWarning() {
    WarningHolder::StopNotifyThread();
    WarningHolder::RemoveAllWarnings();
    WarningHolder::AddWarning(1, "VYRD has crashed.  Check crash reports.", {});
    WarningHolder::WriteWarningsFile();
    exit(-1);
}

}  // namespace

void handleCrash(int signum) {
    if (inCrashHandler.exchange(true)) {
        return;
    }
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

    inCrashHandler = false;
    runMainVyrdLoop = 0;
    if (signum == SIGQUIT || signum == SIGUSR1) {
        return;
    }
    LeaveCrashWarning();
}
