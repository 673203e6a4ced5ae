#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "EPollManager.h"
#include "base/FileMonitor.h"
#include "base/files.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "support/TempMediaDir.h"

namespace {

// A file monitor served by a real epoll wait, as the main loop serves it.
class FileMonitorTest : public ::testing::Test {
protected:
    void start() {
        std::map<int, std::function<bool(int)>> callbacks;
        monitor.Initialize(callbacks);
        ASSERT_EQ(callbacks.size(), 1u);
        for (auto& [fd, callback] : callbacks) {
            notifyFd = fd;
            epoll.addFileDescriptor(fd, callback);
        }
    }

    // Serves change notices until `done` holds or two seconds pass.
    bool serveUntil(const std::function<bool()>& done) {
        uint64_t deadline = GetTimeMS() + 2000;
        while (!done() && GetTimeMS() < deadline) {
            epoll.waitForEvents(50);
        }
        return done();
    }
    // Serves whatever notices are still queued, so that a callback that
    // should not run would have run by now.
    void serveQueued() {
        while (epoll.waitForEvents(100) != EPollManager::WAIT_TIMED_OUT) {
        }
    }

    void write(const std::string& path, const std::string& text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    TempMediaDir media;
    EPollManager epoll;
    FileMonitor monitor;
    int notifyFd = -1;
};

TEST_F(FileMonitorTest, WholeFileOwnersSeeEveryKindOfChangeAndWriteOwnersOnlyWrites) {
    std::string path = media.file("config/outputs.json");
    std::string other = media.file("config/other.json");
    write(path, "{}");
    int wholeFileCalls = 0;
    int writeCalls = 0;
    // Added before Initialize, as start-up does.
    monitor.AddFile("whole", path, [&] { wholeFileCalls++; }, true);
    monitor.AddFile("writes", path, [&] { writeCalls++; }, false);
    ASSERT_NO_FATAL_FAILURE(start());

    struct Case {
        const char* name;
        std::function<void()> change;
        bool writeOwnerCalled;
    };
    const Case cases[] = {
        {"written in place", [&] { write(path, "{\"a\":1}"); }, true},
        {"replaced by rename", [&] { write(other, "{}"); std::filesystem::rename(other, path); }, false},
        {"deleted", [&] { std::filesystem::remove(path); }, false},
        // Creating and writing are one burst, reported once.
        {"created", [&] { write(path, "{}"); }, true},
        {"several writes at once", [&] { write(path, "1"); write(path, "2"); write(path, "3"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wholeFileCalls = writeCalls = 0;
        c.change();
        EXPECT_TRUE(serveUntil([&] { return wholeFileCalls > 0; }));
        serveQueued();
        EXPECT_EQ(wholeFileCalls, 1);
        EXPECT_EQ(writeCalls, c.writeOwnerCalled ? 1 : 0);
    }

    // Changes of other files in the same folder call nobody.
    wholeFileCalls = writeCalls = 0;
    write(other, "{}");
    std::filesystem::remove(other);
    serveQueued();
    EXPECT_EQ(wholeFileCalls + writeCalls, 0);
}

TEST_F(FileMonitorTest, OwnersAreCalledAndRemovedIndependently) {
    std::string path = media.file("settings");
    std::string sibling = media.file("other-settings");
    std::string calls;
    monitor.AddFile("A", path, [&] { calls += "A"; }, true);
    monitor.AddFile("B", path, [&] { calls += "B"; }, true);
    monitor.AddFile("C", sibling, [&] { calls += "C"; }, true);
    ASSERT_NO_FATAL_FAILURE(start());

    monitor.TriggerFileChanged(media.path() + "/./settings");
    EXPECT_EQ(calls, "AB");

    calls.clear();
    write(path, "x = 1");
    EXPECT_TRUE(serveUntil([&] { return calls.size() >= 2; }));
    EXPECT_EQ(calls, "AB");

    // Removing one owner leaves the other; removing the last owner of a file
    // leaves the folder watched for the other file in it.
    calls.clear();
    monitor.RemoveFile("A", path);
    write(path, "x = 2");
    EXPECT_TRUE(serveUntil([&] { return !calls.empty(); }));
    serveQueued();
    EXPECT_EQ(calls, "B");

    calls.clear();
    monitor.RemoveFile("B", path);
    write(path, "x = 3");
    write(sibling, "y = 1");
    EXPECT_TRUE(serveUntil([&] { return !calls.empty(); }));
    serveQueued();
    EXPECT_EQ(calls, "C");
}

TEST_F(FileMonitorTest, OwnerRemovedByAnEarlierCallbackIsNotCalled) {
    std::string path = media.file("settings");
    std::string calls;
    auto ownedByB = std::make_unique<std::string>("B");
    monitor.AddFile("A", path, [&] { calls += "A"; monitor.RemoveFile("B", path); ownedByB.reset(); }, true);
    // B's callback uses state that its owner frees once it stopped watching.
    monitor.AddFile("B", path, [&] { calls += *ownedByB; }, true);
    ASSERT_NO_FATAL_FAILURE(start());

    write(path, "x = 1");
    EXPECT_TRUE(serveUntil([&] { return !calls.empty(); }));
    serveQueued();
    EXPECT_EQ(calls, "A");
}

TEST_F(FileMonitorTest, MissingFolderIsReportedAndOtherFilesStillWork) {
    std::string logPath = media.file("logs/capture.log");
    SetLogFile(logPath, false);
    std::string missing = media.file("no-such-folder/settings");
    std::string path = media.file("settings");
    int calls = 0;
    monitor.AddFile("A", missing, [&] { calls += 100; }, true);
    monitor.AddFile("A", path, [&] { calls++; }, true);
    SetLogFile("", true);
    EXPECT_NE(GetFileContents(logPath).find("Cannot watch " + missing), std::string::npos)
        << GetFileContents(logPath);
    ASSERT_NO_FATAL_FAILURE(start());

    write(path, "x = 1");
    EXPECT_TRUE(serveUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(FileMonitorTest, DescriptorIsSafeForTheMainLoopAndClosedByCleanup) {
    std::string path = media.file("settings");
    int calls = 0;
    monitor.AddFile("A", path, [&] { calls++; }, true);
    ASSERT_NO_FATAL_FAILURE(start());
    // Non-blocking, so that the loop never stalls on it; not inherited by
    // the programs the daemon starts.
    EXPECT_TRUE(fcntl(notifyFd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(notifyFd, F_GETFD) & FD_CLOEXEC);

    monitor.Cleanup();
    EXPECT_EQ(fcntl(notifyFd, F_GETFD), -1);
    write(path, "x = 1");
    serveQueued();
    monitor.TriggerFileChanged(path);
    EXPECT_EQ(calls, 0);
}

} // namespace
