/*
 * Runs the built daemon as a separate process and checks how it starts, restarts, detaches, prints
 * its information texts and fails. Most tests give it a temporary media folder, wait for a log
 * line that shows it is ready, send commands and then check the exit status. The last one forks by
 * hand, because it needs a media folder that does not exist.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "base/version.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "vyrd.h"

namespace {

// Settings every daemon of these tests runs with: ports of its own, so that
// tests may run side by side.
void writeSettings(const TempMediaDir& media) {
    media.write("settings", DaemonProcess::syncPortSetting());
}

TEST(DaemonProcess, RestartsThroughTheCommandSocketWithoutBlanking) {
    TempMediaDir media;
    writeSettings(media);
    DaemonProcess daemon(media);
    daemon.start({"-f", "--log-level", "info;debug:Sequence"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    EXPECT_EQ(occurrences(daemon.log(), "SendBlankingData()"), 1u) << "a fresh start blanks";

    ASSERT_TRUE(daemon.sendCommand("Restart VYRD"));
    // Waits for the second such line, because the log still holds the one from the first start.
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop", 2)) << daemon.log();
    std::string log = daemon.log();
    EXPECT_NE(log.find("Performing Restart."), std::string::npos);
    EXPECT_EQ(occurrences(log, "SendBlankingData()"), 1u) << "a restarted daemon does not blank";
    // The restart replaced the process image: same process, levels passed on.
    EXPECT_EQ(kill(daemon.pid(), 0), 0);
    EXPECT_EQ(occurrences(daemon.console(), "Log Level set to 4 (info;debug:Sequence)"), 2u);

    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_NE(daemon.log().find("Main Loop complete, shutting down."), std::string::npos);
}

TEST(DaemonProcess, DaemonizedProcessHasDevNullOnStandardDescriptors) {
    TempMediaDir media;
    writeSettings(media);
    DaemonProcess launcher(media);
    launcher.start({"-d"});
    EXPECT_EQ(launcher.wait(), 0) << "the launching process exits at once";
    ASSERT_TRUE(launcher.waitForLog("Starting main processing loop")) << launcher.console();

    // The daemon's main thread logged the line; its thread id is its pid.
    std::smatch m;
    std::string log = launcher.log();
    // The match stays within one line and takes the number in brackets before the message.
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\((\d+)\) [^\n]*Starting main processing loop)")));
    pid_t daemonPid = std::stoi(m[1]);
    for (int fd = 0; fd <= 2; fd++) {
        char target[PATH_MAX] = {};
        std::string link = "/proc/" + std::to_string(daemonPid) + "/fd/" + std::to_string(fd);
        // readlink() adds no closing zero. The buffer starts out zeroed and its last byte is held
        // back, so target is a proper string.
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
    }
    ASSERT_TRUE(launcher.sendCommand("Stop VYRD"));
    // Signal 0 only asks whether the process exists. The daemon is not the process that wait()
    // already collected, so its end is polled for, at most 400 * 50 ms = 20 s.
    for (int i = 0; i < 400 && kill(daemonPid, 0) == 0; i++) {
        usleep(50000);
    }
    EXPECT_NE(kill(daemonPid, 0), 0) << "the daemon stops on request";
}

TEST(DaemonProcess, InformationOptionsPrintOnlyTheirText) {
    // The expected texts come from calling the same functions in this process, so a change of
    // wording needs no change here.
    testing::internal::CaptureStdout();
    usage(VYR_BIN_DIR "/vyrd");
    const std::string usageText = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    printVersionInfo();
    const std::string versionText = testing::internal::GetCapturedStdout();

    struct Case {
        std::vector<std::string> args;
        // A reference is enough, as both texts outlive the table.
        const std::string& expected;
        int status;
    };
    // A bad value and an unknown option print the same text as the help options and differ only in
    // their exit status of 1.
    const Case cases[] = {
        {{"--help"}, usageText, 0},
        {{"-h"}, usageText, 0},
        {{"-V"}, versionText, 0},
        {{"--displayvers"}, versionText, 0},
        {{"-m", "laser"}, usageText, 1},
        {{"--no-such-option"}, usageText, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempMediaDir media;  // without a settings file
        DaemonProcess daemon(media);
        daemon.start(c.args, media.file("stdout.txt"));
        EXPECT_EQ(daemon.wait(), c.status);
        EXPECT_EQ(DaemonProcess::read(media.file("stdout.txt")), c.expected);
        // The log line is still there, on standard error.
        EXPECT_NE(daemon.console().find("No settings file"), std::string::npos) << daemon.console();
    }
}

TEST(DaemonProcess, MissingMediaDirectoryIsReported) {
    // The child must leave through execl() or _exit(), or it would go on running the tests as a
    // second copy. Status 127 tells a failed execl() from the daemon's own status 1.
    pid_t child = fork();
    if (child == 0) {
        setenv("VYR_MEDIA_DIR", "/nonexistent/media", 1);
        freopen("/dev/null", "w", stdout);
        execl(VYR_BIN_DIR "/vyrd", "vyrd", "-f", (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A daemon ended by a signal fails here, before its status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
