/*
 * Drives the daemon's crash handler from start to end and checks what it leaves behind: the crash
 * log, the daemon log, the warnings, the archive and the upload. Each test sets up a scene, a set
 * of temporary directories in which scripts take the place of gdb, zip, curl and others, then
 * forks a child that calls the handler. The child finds the scripts through an environment
 * variable that moves the system root. Parent and child share nothing but files and the exit
 * status, so settings have to be made before the fork, and results are read once the child has
 * ended.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "daemon/CrashHandler.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/strings.h"
#include "base/version.h"
#include "support/ArchivedFiles.h"
#include "support/TempMediaDir.h"
#include "vyrd.h"

namespace fs = std::filesystem;

namespace {

// One crash's surroundings: a media directory, a private runtime folder and
// a system root whose programs are scripts that record how they were run.
class CrashScene {
public:
    // The directories come first, because the scripts below have their record paths, which lie
    // under the system root, written into them.
    CrashScene() {
        char root[] = "/tmp/vyr-crash-root-XXXXXX";
        sysroot_ = mkdtemp(root);
        char runtime[] = "/tmp/vyr-crash-run-XXXXXX";
        runtime_ = mkdtemp(runtime);
        // Overwrites its record on each run, one argument per line, and prints a canned stack. The
        // tests look for crashed_here to tell that the debugger's output reached a log.
        installProgram("/usr/bin/gdb", "printf '%s\\n' \"$@\" > " + record("gdb") + "\necho 'Thread 1 (LWP 1): #0 crashed_here ()'\n");
        // The handler calls zip as "-r", archive, contents, so the second argument is the archive.
        // Creating it empty is enough for the handler to find an archive afterwards.
        installZip(": > \"$2\"\n");
        installProgram("/usr/bin/curl", "{ echo \"cwd=$PWD\"; printf '%s\\n' \"$@\"; echo --; } >> " + record("curl") + "\n");
        // Records the call and then runs the system's real pkill, since the test of a hung
        // debugger needs the process to be killed in fact. The path in the script is not moved by
        // the system root, so the script does not call itself.
        installProgram("/usr/bin/pkill", "printf '%s\\n' \"$@\" >> " + record("pkill") + "\nexec /usr/bin/pkill \"$@\"\n");
        installProgram("/bin/dmesg", "echo \"kernel: dmesg $*\"\n");
        installProgram("/bin/journalctl", "echo \"journal: $*\"\n");
        // With level 0 no archive is made; a test that wants one has to raise the level.
        settings_["ShareCrashData"] = "0";
    }
    ~CrashScene() {
        // With an error code a failed removal is ignored; an exception thrown from a destructor
        // would end the test program.
        std::error_code ignored;
        fs::remove_all(sysroot_, ignored);
        fs::remove_all(runtime_, ignored);
    }
    // A copy would remove the same directories a second time, while the other scene still uses
    // them.
    CrashScene(const CrashScene&) = delete;
    CrashScene& operator=(const CrashScene&) = delete;

    // Replaces a program that is already there, which is how a test swaps one of the constructor's
    // scripts for its own. The mode makes it executable.
    void installProgram(const std::string& path, const std::string& body) const {
        fs::create_directories(fs::path(sysroot_ + path).parent_path());
        std::string file = sysroot_ + path;
        WriteFileAtomically(file, "#!/bin/sh\n" + body, 0755);
    }
    // A zip that records how it was run, then does `then`.
    void installZip(const std::string& then) const {
        // The working directory is recorded because the archive and most of its contents are named
        // relative to the media directory. The line "--" closes one run, which lets runs() count
        // the calls.
        installProgram("/usr/bin/zip",
                       "{ echo \"cwd=$PWD\"; printf '%s\\n' \"$@\"; echo --; } >> " + record("zip") + "\n" + then);
    }
    void removeProgram(const std::string& path) const { fs::remove(sysroot_ + path); }
    void writeSystemFile(const std::string& path, const std::string& contents) const {
        fs::create_directories(fs::path(sysroot_ + path).parent_path());
        WriteFileAtomically(sysroot_ + path, contents);
    }
    // Only notes the value; it is applied in the child after the fork, so the settings of the test
    // process stay as they are.
    void set(const std::string& key, const std::string& value) { settings_[key] = value; }

    // The handler runs in a child process with the signal set-up of the
    // daemon (children reap themselves). It is called directly rather than
    // through raise(): it knowingly does more than a signal handler should,
    // which ThreadSanitizer would report. finishCrash returns the child's
    // exit status (0: the handler returned with the main loop stopped).
    pid_t startCrash(int signum) const {
        // From here on the child changes its environment, log, standard output, settings and
        // signal handlers, none of which reaches the parent. It must not return from this
        // function, or a second copy of the test would go on running.
        pid_t child = fork();
        if (child == 0) {
            setenv("VYR_SYSROOT", sysroot_.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            SetLogFile(media.file("logs/vyrd.log"), false);
            // The handler also prints the stack; keep it out of the test report.
            (void)!freopen("/dev/null", "w", stdout);
            for (const auto& [key, value] : settings_) {
                setSetting(key, value);
            }
            setupExceptionHandlers();
            // Set to 1 first, so that a 0 afterwards can only come from the handler.
            runMainVyrdLoop = 1;
            handleCrash(signum);
            // _exit leaves out the exit handlers and the buffered output inherited from the test
            // process. Status 3 means that the handler returned but the loop would have gone on.
            _exit(runMainVyrdLoop == 0 ? 0 : 3);
        }
        return child;
    }
    static int finishCrash(pid_t child) {
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) {
            return -1;
        }
        // An exit status is at most 255, so signals are moved up by 1000: a child ended by
        // SIGALRM, 14 on Linux, gives 1014 and can't be taken for an exit. A failed fork or wait
        // gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    // SIGUSR1 asks for a report without being a crash, so the handler returns and a good run gives
    // 0.
    int crash(int signum = SIGUSR1) const { return finishCrash(startCrash(signum)); }
    // As finishCrash, but a child still running after `seconds` is killed
    // and gives -1.
    static int finishCrashWithin(pid_t child, int seconds) {
        // Twenty polls of 50 ms make a second, so 30 seconds are 600 polls.
        for (int i = 0; i < seconds * 20; i++) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            usleep(50000);
        }
        kill(child, SIGKILL);
        // Collects the killed child so that it does not stay behind as a zombie. Its status is
        // dropped, because the caller should see that time ran out.
        finishCrash(child);
        return -1;
    }

    std::string record(const std::string& program) const { return sysroot_ + "/" + program + ".args"; }
    // One entry per run of the program, its arguments one per line.
    std::vector<std::string> runs(const std::string& program) const {
        std::vector<std::string> out;
        std::string text = GetFileContents(record(program));
        // Splits at "--" followed by a newline, which options such as --proto do not match. Three
        // characters are skipped to get past the mark, and text after the last mark, from a run
        // cut short, is left out.
        for (size_t start = 0, end; (end = text.find("--\n", start)) != std::string::npos; start = end + 3) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }
    std::string crashLogPath() const { return runtime_ + "/vyrd/vyrd_crash.log"; }
    // The settings go into the archive as a copy without secrets.
    std::string settingsCopyPath() const { return runtime_ + "/vyrd/crash-report/settings"; }
    std::string crashLog() const { return GetFileContents(crashLogPath()); }
    std::string daemonLog() const { return GetFileContents(media.file("logs/vyrd.log")); }
    std::vector<std::string> archives() const {
        std::vector<std::string> names;
        std::error_code ignored;
        // The error code turns a missing crashes directory into an empty list. The order of a
        // directory listing is not defined, hence the sort before names are compared.
        for (const auto& entry : fs::directory_iterator(media.file("crashes"), ignored)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    const std::string& sysroot() const { return sysroot_; }

    TempMediaDir media;

private:
    std::string sysroot_;
    std::string runtime_;
    std::map<std::string, std::string> settings_;
};

// Gives the form the scripts record their arguments in, one per line with a newline after the
// last.
std::string lines(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += item + "\n";
    }
    return out;
}

// The child is a fork and runs the same executable, so this is also the path the debugger should
// be given for it. readlink adds no terminating zero, which is why the length is passed on.
std::string ownProgramPath() {
    char path[512];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, n) : "";
}

// Archive names as "crashes/vyr-VA64-<version>-<uuid>-<local time>.zip".
std::string archivePattern(const std::string& uuid) {
    // The version goes into the pattern as plain text, so its special characters are escaped: 7.2
    // becomes 7\.2 and does not match 7x2. The uuid is not escaped, so callers must pass one
    // without special characters.
    return "crashes/vyr-VA64-" + std::regex_replace(getVyrVersion(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
           "-" + uuid + R"(-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)";
}

// Walks through the sharing levels and checks the exact list handed to zip, so anything added to
// or dropped from a level shows up here.
TEST(CrashHandler, ArchiveContentGrowsWithShareCrashData) {
    struct Case {
        int level;
        std::vector<std::string> extra;  // after the crash log and vyr-info.json
    };
    // A leading @ marks a path under the moved system root. "settings" is replaced further down by
    // the path of the copy, and the other names are relative to the media directory.
    const Case cases[] = {
        {0, {}},
        {1, {}},
        {2, {"settings"}},
        {3, {"settings", "config", "tmp", "logs/vyrd.log", "logs/apache2-error.log", "playlists", "@/etc/vyr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ShareCrashData " + std::to_string(c.level));
        // A new scene for each level: an archive left by the level before would count as a recent
        // report and suppress this one.
        CrashScene scene;
        scene.set("ShareCrashData", std::to_string(c.level));
        scene.set("SystemUUID", "u-42");
        // Started and finished in two steps because the child's pid is needed below, as the last
        // argument of the debugger.
        pid_t child = scene.startCrash(SIGUSR1);
        ASSERT_EQ(CrashScene::finishCrash(child), 0);

        EXPECT_EQ(GetFileContents(scene.record("gdb")),
                  lines({"--batch", "-n", "-ex", "thread apply all bt", "-ex", "info threads", "-ex", "bt", "-ex",
                         "detach", ownProgramPath(), std::to_string(child)}));
        EXPECT_NE(scene.crashLog().find("crashed_here"), std::string::npos);
        struct stat st{};
        ASSERT_EQ(stat(scene.crashLogPath().c_str(), &st), 0);
        // The log holds the stack of the daemon, so only its owner may read it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string log = scene.daemonLog();
        // 10 is the number of SIGUSR1 on the Linux systems this runs on.
        EXPECT_NE(log.find("Crash handler called:  10"), std::string::npos) << log;
        EXPECT_NE(log.find("Stack: \nThread 1 (LWP 1): #0 crashed_here ()"), std::string::npos) << log;

        auto zips = scene.runs("zip");
        // Level 0 still writes both logs, as checked above, but makes no archive and not even the
        // directory for it.
        if (c.level == 0) {
            EXPECT_TRUE(zips.empty());
            EXPECT_FALSE(DirectoryExists(scene.media.file("crashes")));
            continue;
        }
        ASSERT_EQ(zips.size(), 1u);
        auto args = split(zips[0], '\n');
        args.pop_back();  // after the last newline
        // The working directory, -r, the archive, the crash log and vyr-info.json are there at
        // every level that packs, so the indexes below stay within the list.
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(args[0], "cwd=" + scene.media.path());
        EXPECT_EQ(args[1], "-r");
        EXPECT_TRUE(std::regex_match(args[2], std::regex(archivePattern("u-42")))) << args[2];
        std::vector<std::string> expected = {scene.crashLogPath(), "vyr-info.json"};
        for (const auto& item : c.extra) {
            expected.push_back(item[0] == '@'         ? scene.sysroot() + item.substr(1)
                               : item == "settings" ? scene.settingsCopyPath()
                                                    : item);
        }
        EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()), expected);
        EXPECT_EQ(scene.archives().size(), 1u);
        // The boot log is gathered at level 3 only. Its text is what the two scripts echo, so it
        // also shows their options and that the kernel's part comes first.
        EXPECT_EQ(GetFileContents(scene.media.file("tmp/boot.log")),
                  c.level < 3 ? "" : "kernel: dmesg -T\njournal: -b -u vyrinit -u vyroled -u vyr_postnetwork\n");
    }
}

// The first scene names no host: the archive is made and curl never runs. The second one sets a
// host and checks the whole upload.
TEST(CrashHandler, UploadsOnlyOverHttpsToTheConfiguredHost) {
    CrashScene quiet;
    quiet.set("ShareCrashData", "1");
    ASSERT_EQ(quiet.crash(), 0);
    EXPECT_EQ(quiet.archives().size(), 1u);
    EXPECT_TRUE(quiet.runs("curl").empty());

    CrashScene sharing;
    sharing.set("ShareCrashData", "1");
    sharing.set("CrashReportHost", "reports.example.test");
    ASSERT_EQ(sharing.crash(), 0);
    auto curls = sharing.runs("curl");
    ASSERT_EQ(curls.size(), 1u);
    auto args = split(curls[0], '\n');
    args.pop_back();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "cwd=" + sharing.media.path());
    EXPECT_EQ(args.back(), "https://reports.example.test/crashUpload/index.php");
    auto proto = std::find(args.begin(), args.end(), "--proto");
    ASSERT_NE(proto, args.end());
    // The equals sign tells curl to allow this protocol and no other, instead of adding it to the
    // defaults.
    EXPECT_EQ(*(proto + 1), "=https");
    auto form = std::find(args.begin(), args.end(), "--form");
    ASSERT_NE(form, args.end());
    EXPECT_EQ(*(form + 1), "userfile=@crashes/" + sharing.archives().at(0));
}

// Both crashes happen within seconds, with a level and a host that would allow packing and
// uploading. The second must do neither, so a daemon that keeps crashing does not fill the disk or
// flood the host.
TEST(CrashHandler, SecondCrashWithinAMinuteOnlyWritesTheLog) {
    CrashScene scene;
    scene.set("ShareCrashData", "2");
    scene.set("CrashReportHost", "reports.example.test");
    ASSERT_EQ(scene.crash(), 0);
    ASSERT_EQ(scene.runs("zip").size(), 1u);
    // Removed so that the log found later can only have been written by the second crash.
    fs::remove(scene.crashLogPath());

    ASSERT_EQ(scene.crash(), 0);
    EXPECT_NE(scene.crashLog().find("crashed_here"), std::string::npos);
    EXPECT_EQ(scene.runs("zip").size(), 1u);
    EXPECT_EQ(scene.runs("curl").size(), 1u);
    EXPECT_EQ(scene.archives().size(), 1u);
    EXPECT_NE(scene.daemonLog().find("Very recent crash report found, not uploading"), std::string::npos);
}

TEST(CrashHandler, OldestArchivesGoBeforeANewOneIsMade) {
    CrashScene scene;
    scene.set("ShareCrashData", "1");
    fs::create_directories(scene.media.file("crashes"));
    std::vector<std::string> old;
    for (int i = 1; i <= 12; i++) {
        char name[64];
        snprintf(name, sizeof(name), "vyr-VA64-1.0-u-2020-01-01_00-00-%02d.zip", i);
        old.push_back(name);
        scene.media.write("crashes/" + old.back(), "old");
        // An hour back, so that none of them counts as a very recent report, which would keep the
        // new archive from being made.
        fs::last_write_time(scene.media.file("crashes/" + old.back()),
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
    }

    ASSERT_EQ(scene.crash(), 0);

    // The new archive's name carries the build's version, which may sort
    // anywhere among the old ones.
    std::vector<std::string> kept, made;
    for (const auto& name : scene.archives()) {
        (std::find(old.begin(), old.end(), name) != old.end() ? kept : made).push_back(name);
    }
    // Of twelve old archives the first two go and ten stay; the new one is added after that, which
    // makes eleven.
    EXPECT_EQ(kept, std::vector<std::string>(old.begin() + 2, old.end()));
    ASSERT_EQ(made.size(), 1u);
    // No SystemUUID was set in this scene, and the name then carries "unknown" in its place.
    EXPECT_TRUE(std::regex_match("crashes/" + made[0], std::regex(archivePattern("unknown")))) << made[0];
}

// Signals that ask for a report let the handler return with the loop stopped and leave the
// warnings alone. Real crashes end the process with status 255 and add a warning for the user.
TEST(CrashHandler, ReportSignalsStopTheLoopCrashesExitWithAWarning) {
    struct Case {
        int signum;
        int status;
        bool warned;
    };
    for (const Case& c : {Case{SIGUSR1, 0, false}, Case{SIGQUIT, 0, false}, Case{SIGSEGV, 255, true},
                          Case{SIGABRT, 255, true}}) {
        SCOPED_TRACE(strsignal(c.signum));
        CrashScene scene;
        // An empty list to begin with, so that the cases without a warning also leave a document
        // that can be read and counted.
        scene.media.write("tmp/warnings.json", "[]");
        EXPECT_EQ(scene.crash(c.signum), c.status);
        EXPECT_NE(scene.crashLog().find("crashed_here"), std::string::npos);
        Json::Value warnings;
        ASSERT_TRUE(LoadJsonFromString(GetFileContents(scene.media.file("tmp/warnings.json")), warnings));
        if (!c.warned) {
            EXPECT_EQ(warnings.size(), 0u);
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0]["id"].asInt(), 1);
        EXPECT_EQ(warnings[0]["message"].asString(), "VYRD has crashed.  Check crash reports.");
    }
}

// Without a usable debugger the crashing thread's own stack is written.
TEST(CrashHandler, BacktraceWhenTheDebuggerCannotHelp) {
    struct Case {
        const char* name;
        const char* status;    // fixture /proc/self/status, nullptr: none
        const char* debugger;  // fixture gdb body, nullptr: not installed
        bool debuggerRuns;
    };
    // A process can have only one tracer, so with TracerPid 4242 the debugger could not attach and
    // must not even be started. In the last row it does run but yields nothing, and the fallback
    // has to step in just the same.
    const Case cases[] = {
        {"already traced", "Name:\tvyrd\nTracerPid:\t4242\nUid:\t0\n", "echo should-not-run\n", false},
        {"gdb missing", nullptr, nullptr, false},
        {"gdb prints nothing", "TracerPid:\t0\n", "exit 0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashScene scene;
        if (c.status) {
            scene.writeSystemFile("/proc/self/status", c.status);
        }
        if (c.debugger) {
            // Creates the record as its first act, so the mere existence of that file tells
            // whether the debugger was run.
            scene.installProgram("/usr/bin/gdb", std::string(": > ") + scene.record("gdb") + "\n" + c.debugger);
        } else {
            scene.removeProgram("/usr/bin/gdb");
        }
        ASSERT_EQ(scene.crash(), 0);
        EXPECT_EQ(FileExists(scene.record("gdb")), c.debuggerRuns);
        std::string log = scene.crashLog();
        // A library name followed by an opening bracket is how glibc's backtrace_symbols writes a
        // frame, so this text can't come from the debugger script. The fallback has to reach the
        // daemon log as well.
        EXPECT_NE(log.find("libvyrd-program.so("), std::string::npos) << log;
        EXPECT_EQ(log.find("should-not-run"), std::string::npos);
        EXPECT_NE(scene.daemonLog().find("libvyrd-program.so("), std::string::npos);
    }
}

// A debugger that hangs in a child of its own loses that child after 10 s; one
// that hangs itself is killed after 20 s. Both crashes run side by side.
TEST(CrashHandler, HungDebuggerIsStopped) {
    CrashScene childHangs;
    // The shell waits for sleep, its child, and prints the last line only once that child is gone.
    childHangs.installProgram("/usr/bin/gdb", "echo $$ > " + childHangs.record("gdb") +
                                                  "\nsleep 600\necho 'went on after its child was killed'\n");
    CrashScene debuggerHangs;
    // With exec, sleep takes over the shell's process and its pid. There is no child to kill, so
    // only ending the debugger itself helps.
    debuggerHangs.installProgram("/usr/bin/gdb", "echo $$ > " + debuggerHangs.record("gdb") + "\nexec sleep 600\n");

    // Both are started before either is waited for, so the test takes about as long as the slower
    // one and not the sum of the two.
    pid_t first = childHangs.startCrash(SIGUSR1);
    pid_t second = debuggerHangs.startCrash(SIGUSR1);
    EXPECT_EQ(CrashScene::finishCrash(first), 0);
    EXPECT_EQ(CrashScene::finishCrash(second), 0);

    EXPECT_NE(childHangs.crashLog().find("went on after its child was killed"), std::string::npos);
    std::string debuggerPid = GetFileContents(childHangs.record("gdb"));
    // The script wrote its own pid with a newline, just as the pkill record ends its last
    // argument, so the two texts can be joined as they are.
    EXPECT_EQ(GetFileContents(childHangs.record("pkill")), "-KILL\n-P\n" + debuggerPid);

    // Killed before it wrote anything: the backtrace takes its place.
    EXPECT_NE(debuggerHangs.crashLog().find("libvyrd-program.so"), std::string::npos);
    pid_t hung = atoi(GetFileContents(debuggerHangs.record("gdb")).c_str());
    ASSERT_GT(hung, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still counts as
    // existing, so the debugger has to be collected as well as killed.
    EXPECT_NE(kill(hung, 0), 0) << "the hung debugger is still running";
}

// Pruning keeps the newest reports, whatever version made them: the older
// half here carries a version that sorts after the newer half's.
TEST(CrashHandler, PruningKeepsTheNewestReports) {
    struct Entry {
        std::string name;
        std::chrono::seconds age;
    };
    std::vector<Entry> twelve;
    for (int i = 0; i < 12; i++) {
        // Number 0 is 24 hours old and number 11 is 13 hours old. The six oldest are named ffff
        // and the newer six 0000, so pruning by name would remove the wrong ones.
        twelve.push_back({std::string("vyr-VA64-") + (i < 6 ? "ffff" : "0000") + "-u-" + std::to_string(i) + ".zip",
                          std::chrono::hours(24 - i)});
    }
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        size_t firstKept;  // of the twelve, oldest first
        bool veryRecent;
    };
    // Ten reports stay in both rows. Twelve lose two; with the recent one there are thirteen,
    // which lose three and keep nine of the twelve plus the recent one. In that row no new archive
    // follows, because a report 30 seconds old suppresses it.
    const Case cases[] = {
        {"twelve older reports", {}, 2, false},
        {"and a very recent one", {{"vyr-VA64-0000-u-recent.zip", std::chrono::seconds(30)}}, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashScene scene;
        scene.set("ShareCrashData", "1");
        std::vector<Entry> present = twelve;
        present.insert(present.end(), c.extra.begin(), c.extra.end());
        fs::create_directories(scene.media.file("crashes"));
        for (const auto& entry : present) {
            scene.media.write("crashes/" + entry.name, "old");
            fs::last_write_time(scene.media.file("crashes/" + entry.name),
                                fs::file_time_type::clock::now() - entry.age);
        }

        ASSERT_EQ(scene.crash(), 0);

        std::vector<std::string> expected;
        for (size_t i = c.firstKept; i < twelve.size(); i++) {
            expected.push_back(twelve[i].name);
        }
        for (const auto& entry : c.extra) {
            expected.push_back(entry.name);
        }
        // archives() sorts by name, which puts the 0000 reports before the ffff ones and so
        // differs from the order by age.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> kept, made;
        for (const auto& name : scene.archives()) {
            bool old = std::any_of(present.begin(), present.end(), [&](const Entry& e) { return e.name == name; });
            (old ? kept : made).push_back(name);
        }
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(made.size(), c.veryRecent ? 0u : 1u);
        EXPECT_EQ(scene.daemonLog().find("Very recent crash report found, not uploading") != std::string::npos,
                  c.veryRecent);
    }
}

// Only an archive that zip made is reported as kept or uploaded; every part
// of its name is a plain file name.
TEST(CrashHandler, OnlyAMadeArchiveIsKeptOrUploaded) {
    struct Case {
        const char* name;
        bool zipFails;
        const char* host;
    };
    const Case cases[] = {
        {"zip fails, nothing to upload to", true, ""},
        {"zip fails, an upload host set", true, "reports.example.test"},
        {"zip works", false, "reports.example.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CrashScene scene;
        scene.set("ShareCrashData", "1");
        // A slash in the uuid would turn the archive's name into a path through another directory.
        // The pattern below expects it as a_b.
        scene.set("SystemUUID", "a/b");
        scene.set("CrashReportHost", c.host);
        // In the failing rows zip ends with status 12 and creates nothing; that same number has to
        // turn up in the log message.
        scene.installZip(c.zipFails ? "exit 12\n" : ": > \"$2\"\n");

        ASSERT_EQ(scene.crash(), 0);

        auto zips = scene.runs("zip");
        ASSERT_EQ(zips.size(), 1u);
        auto args = split(zips[0], '\n');
        ASSERT_GE(args.size(), 3u);
        EXPECT_TRUE(std::regex_match(args[2], std::regex(archivePattern("a_b")))) << args[2];
        std::string log = scene.daemonLog();
        EXPECT_EQ(log.find("kept here"), std::string::npos) << log;
        EXPECT_EQ(log.find("could not be made (zip ended with status 12)") != std::string::npos, c.zipFails) << log;
        // Without an archive there is nothing to send, so curl must stay unused even in the row
        // that sets a host.
        EXPECT_EQ(scene.runs("curl").size(), c.zipFails ? 0u : 1u);
        EXPECT_EQ(scene.archives().size(), c.zipFails ? 0u : 1u);
    }
}

// Looks into a real archive instead of at the arguments of zip: its mode, the settings with their
// secrets replaced, and all its contents searched for the secrets themselves.
TEST(CrashHandler, ArchiveIsPrivateAndHoldsNoSecrets) {
    CrashScene scene;
    scene.set("ShareCrashData", "2");
    // Hands over to the system's real zip, so nothing is recorded here and runs() would find no
    // call.
    scene.installProgram("/usr/bin/zip", "exec /usr/bin/zip \"$@\"\n");
    // One secret is quoted with blanks around the equals sign and one is bare, to show that both
    // forms are caught. The user name, the comment and the empty line have to come through
    // unchanged.
    scene.media.write("settings",
                      "MQTTHost = \"broker.local\"\n"
                      "MQTTUsername = \"show\"\n"
                      "MQTTPassword = \"hunter2\"\n"
                      "# the cloud's account\n"
                      "CloudToken=t0k3n\n"
                      "\n"
                      "SystemUUID = \"u-1\"\n");

    ASSERT_EQ(scene.crash(), 0);

    ASSERT_EQ(scene.archives().size(), 1u);
    std::string archive = scene.media.file("crashes/" + scene.archives()[0]);
    struct stat st{};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // zip stores absolute paths without their leading slash, hence the path from its second
    // character on.
    EXPECT_EQ(ArchivedFiles(archive, scene.settingsCopyPath().substr(1)),
              "MQTTHost = \"broker.local\"\n"
              "MQTTUsername = \"show\"\n"
              "MQTTPassword = \"REDACTED\"\n"
              "# the cloud's account\n"
              "CloudToken= \"REDACTED\"\n"
              "\n"
              "SystemUUID = \"u-1\"\n");
    std::string everything = ArchivedFiles(archive);
    // Shows that the archive was read and has contents; without this the two searches for secrets
    // below would also pass on empty text.
    EXPECT_NE(everything.find("crashed_here"), std::string::npos);
    EXPECT_EQ(everything.find("hunter2"), std::string::npos);
    EXPECT_EQ(everything.find("t0k3n"), std::string::npos);
    EXPECT_FALSE(FileExists(scene.settingsCopyPath())) << "the copy is removed once packed";
}

// A process counts as gone when its stat entry is missing or shows state Z, since a zombie no
// longer runs and just waits to be collected. The state follows the program name in brackets, as
// in "77 (sleep) Z 1". The name may itself contain a bracket, so the last one is searched for.
bool processGone(pid_t pid) {
    std::string stat = GetFileContents("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end, 4, ") Z ") == 0;
}

// A crash handler stuck in a program (or a lock) cannot keep the crashed
// process alive: its alarm ends it, and the program with it.
TEST(CrashHandler, AlarmEndsAHandlerThatHangs) {
    CrashScene scene;
    scene.set("ShareCrashData", "1");
    // Three seconds keep the test short and well below the 30 it waits for the child.
    scene.set("CrashReportTimeLimit", "3");
    scene.installProgram("/usr/bin/zip", "echo $$ > " + scene.record("zip") + "\nexec sleep 600\n");

    // A handler that got through would end with 255 for this signal, and one that hung past the
    // wait would give -1. Only the alarm gives this value.
    EXPECT_EQ(CrashScene::finishCrashWithin(scene.startCrash(SIGSEGV), 30), 1000 + SIGALRM);

    // Because of exec, the pid the script wrote is the one sleep goes on running under.
    pid_t zip = atoi(GetFileContents(scene.record("zip")).c_str());
    ASSERT_GT(zip, 0) << "the handler hung in zip";
    bool gone = false;
    // Up to 100 polls of 50 ms, five seconds in all. zip was a child of the crashed process and
    // not of this one, so waitpid can't be used on it.
    for (int i = 0; i < 100 && !(gone = processGone(zip)); i++) {
        usleep(50000);
    }
    EXPECT_TRUE(gone) << "zip outlived the crashed process";
}

}  // namespace
