// SIGTERM and SIGINT stop the daemon the way "Stop VYRD" does: outputs
// stopped and closed, the stop preset run, the runtime-information file
// removed, status 0; daemonized as well. A second signal ends a shut-down
// that hangs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/CounterSequence.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputRecords.h"

namespace {

// A daemon playing a long sequence to the recording output, with a
// "VYRD_STOPPED" preset.
class StopSignalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        media.write("settings", DaemonProcess::syncPortSetting());
        ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), 16, 4000, 25));
        media.write("playlists/show.json",
                    R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
        media.write("config/commandPresets.json",
                    R"({"commands": [{"name": "VYRD_STOPPED", "command": "Test Stop", "args": []}]})");
    }

    void writeOutput(int closeBlocksMs) {
        media.write("config/co-other.json",
                    R"({"channelOutputs": [{"type": "TestOutput", "enabled": 1, "startChannel": 1,
                        "channelCount": 16, "closeBlocksMs": )" +
                        std::to_string(closeBlocksMs) + R"(, "recordFile": ")" + records() + R"("}]})");
    }

    std::string records() const { return media.file("records.bin"); }

    bool recorded(TestOutputCall call) const {
        for (const TestOutputRecord& r : ReadTestOutputRecords(records())) {
            if (r.call == call) {
                return true;
            }
        }
        return false;
    }

    bool waitUntil(const std::function<bool()>& done, int seconds = 20) const {
        for (int i = 0; i < seconds * 20 && !done(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    // The process that logged the main loop's start: a daemonized one is
    // not the process the test started.
    pid_t loopPid(const DaemonProcess& daemon) const {
        std::smatch m;
        std::string log = daemon.log();
        if (!std::regex_search(log, m, std::regex(R"(\((\d+)\) [^\n]*Starting main processing loop)"))) {
            return -1;
        }
        return std::stoi(m[1]);
    }

    TempMediaDir media;
};

// Exit status of `pid`, a child or (as a subreaper) a descendant of this
// process, or -1 when it did not end within `seconds`.
int waitForExit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Whether `pid` runs; a child that ended but was not waited for does not.
bool running(pid_t pid) {
    std::string stat = DaemonProcess::read("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST_F(StopSignalsTest, StopSignalsShutDownInOrder) {
    // The daemonized process is a grandchild; as its subreaper the test
    // receives its exit status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    writeOutput(0);
    struct Case {
        const char* mode;
        int signal;
    };
    for (const Case& c : {Case{"-f", SIGTERM}, Case{"-f", SIGINT}, Case{"-d", SIGTERM}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signal));
        std::remove(records().c_str());
        std::remove(media.file("logs/vyrd.log").c_str());
        DaemonProcess daemon(media);
        daemon.start({c.mode, "-p", "show", "--log-level", "info;debug:Command,Playlist"});
        ASSERT_TRUE(daemon.waitForLog("Started Sequence")) << daemon.log() << daemon.console();
        ASSERT_TRUE(waitUntil([&] { return recorded(TestOutputCall::SendData); }));
        pid_t pid = loopPid(daemon);
        ASSERT_GT(pid, 0);
        if (std::string(c.mode) == "-d") {
            EXPECT_EQ(daemon.wait(), 0) << "the launching process";
            EXPECT_NE(pid, daemon.pid());
            kill(pid, SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(running(pid)) << "a daemonized vyrd ignores SIGHUP";
        }
        ASSERT_TRUE(std::filesystem::exists(media.file("vyr-info.json")));

        ASSERT_EQ(kill(pid, c.signal), 0);
        EXPECT_EQ(waitForExit(pid, 20), 0);

        std::vector<TestOutputRecord> calls = ReadTestOutputRecords(records());
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[calls.size() - 2].call, TestOutputCall::StoppingOutput);
        EXPECT_EQ(calls.back().call, TestOutputCall::Close);
        std::string log = daemon.log();
        EXPECT_NE(log.find(std::string("Stopping on ") + (c.signal == SIGINT ? "SIGINT" : "SIGTERM")), std::string::npos)
            << log;
        EXPECT_NE(log.find("Running command preset \"VYRD_STOPPED\""), std::string::npos) << log;
        EXPECT_NE(log.find("Main Loop complete, shutting down."), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(media.file("vyr-info.json"))) << "the runtime-information file outlived the daemon";
    }
}

TEST_F(StopSignalsTest, ASecondSignalEndsAShutDownThatHangs) {
    writeOutput(60000);
    DaemonProcess daemon(media);
    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist"});
    ASSERT_TRUE(daemon.waitForLog("Started Sequence")) << daemon.log() << daemon.console();
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return recorded(TestOutputCall::Close); })) << "the shut-down reaches Close";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(running(daemon.pid())) << "the first signal waits for the shut-down";

    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.wait(2), 1);
    EXPECT_NE(daemon.console().find("stop signal during the shut-down; ending at once"), std::string::npos)
        << daemon.console();
}

} // namespace
