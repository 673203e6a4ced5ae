// Real crash and report signals on a running daemon.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ArchivedFiles.h"
#include "support/CounterSequence.h"
#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"

namespace fs = std::filesystem;

namespace {

class DaemonCrash : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler knowingly does more than a signal handler should (it
        // allocates and logs); ThreadSanitizer would report that and change
        // the exit status. Only the daemon reads this; it starts later.
        std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
        setenv("TSAN_OPTIONS", (tsan + ":report_signal_unsafe=0").c_str(), 1);
        media.write("settings", DaemonProcess::syncPortSetting());
    }

    // The one archive of the crashes folder; empty when there is not
    // exactly one.
    std::string archive() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(media.file("crashes"), ignored)) {
            found.push_back(entry.path().string());
        }
        return found.size() == 1 ? found[0] : "";
    }

    static std::vector<std::string> threadNames(pid_t pid) {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
            std::string name = DaemonProcess::read(task.path().string() + "/comm");
            if (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            names.push_back(name);
        }
        return names;
    }

    TempMediaDir media;
};

TEST_F(DaemonCrash, SegvWhilePlayingReportsEveryThreadAndEnds) {
    // 100 s of show: still playing when the signal comes.
    ASSERT_TRUE(WriteCounterSequence(media.file("sequences/show.vseq"), 16, 4000, 25));
    media.write("playlists/show.json",
                R"({"name": "show", "mainPlaylist": [{"type": "sequence", "sequenceName": "show.vseq"}]})");
    DaemonProcess daemon(media);
    daemon.start({"-f", "-p", "show", "--log-level", "info;debug:Playlist"});
    ASSERT_TRUE(daemon.waitForLog("Started Sequence, ID: show.vseq", 1, 30)) << daemon.log();
    std::vector<std::string> threads = threadNames(daemon.pid());
    ASSERT_GT(threads.size(), 1u);

    ASSERT_EQ(kill(daemon.pid(), SIGSEGV), 0);
    EXPECT_EQ(daemon.wait(30), 255);

    EXPECT_NE(daemon.log().find("while playing  show.vseq"), std::string::npos) << daemon.log();
    std::string zip = archive();
    ASSERT_FALSE(zip.empty()) << daemon.log();
    std::string crashLog = ArchivedFiles(zip, "*vyrd_crash.log");
    for (const auto& name : threads) {
        EXPECT_NE(crashLog.find("\"" + name + "\""), std::string::npos) << "thread " << name << " missing:\n"
                                                                        << crashLog;
    }
}

TEST_F(DaemonCrash, Usr1ReportsAndShutsDownInOrder) {
    DaemonProcess daemon(media);
    daemon.start({"-f"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();

    ASSERT_EQ(kill(daemon.pid(), SIGUSR1), 0);
    EXPECT_EQ(daemon.wait(30), 0);

    std::string log = daemon.log();
    EXPECT_NE(log.find("Crash handler called:  10"), std::string::npos) << log;
    EXPECT_NE(log.find("Main Loop complete, shutting down."), std::string::npos) << log;
    EXPECT_FALSE(archive().empty()) << log;
}

}  // namespace
