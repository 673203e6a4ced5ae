#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "EPollManager.h"
#include "base/files.h"
#include "base/log.h"
#include "support/TempMediaDir.h"

namespace {

// A pipe whose read end becomes readable on signal().
class Pipe {
public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readFd = fds[0];
        writeFd = fds[1];
    }
    ~Pipe() {
        close(readFd);
        close(writeFd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void signal() const { ASSERT_EQ(write(writeFd, "x", 1), 1); }
    void drain() const {
        char buf[64];
        while (read(readFd, buf, sizeof(buf)) > 0) {
        }
    }

    int readFd;
    int writeFd;
};

// Sends the log to a file for the life of the object.
class LogCapture {
public:
    LogCapture() { SetLogFile(media.file("logs/capture.log"), false); }
    ~LogCapture() { SetLogFile("", true); }
    std::string text() const { return GetFileContents(media.file("logs/capture.log")); }

private:
    TempMediaDir media;
};

TEST(EPollManager, WaitResultTellsWhetherOutputMustBeForced) {
    struct Case {
        const char* name;
        std::vector<bool> results;  // one ready pipe per entry, its callback's result
        int expected;
    };
    const Case cases[] = {
        {"no events", {}, EPollManager::WAIT_TIMED_OUT},
        {"none forcing", {false, false}, EPollManager::WAIT_SERVED},
        {"one of several forcing", {false, true, false}, EPollManager::WAIT_FORCE_OUTPUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EPollManager epoll;
        std::vector<std::unique_ptr<Pipe>> pipes;
        int calls = 0;
        for (bool result : c.results) {
            pipes.push_back(std::make_unique<Pipe>());
            Pipe& p = *pipes.back();
            epoll.addFileDescriptor(p.readFd, [&p, &calls, result](int fd) {
                EXPECT_EQ(fd, p.readFd);
                p.drain();
                calls++;
                return result;
            });
            p.signal();
        }
        EXPECT_EQ(epoll.waitForEvents(0), c.expected);
        EXPECT_EQ(calls, (int)c.results.size());
        // Served pipes were drained, so nothing is left for the next wait.
        EXPECT_EQ(epoll.waitForEvents(0), EPollManager::WAIT_TIMED_OUT);
    }
}

TEST(EPollManager, AddingTwiceIsRefusedAndKeepsTheFirstCallback) {
    LogCapture log;
    EPollManager epoll;
    Pipe p;
    std::string served;
    epoll.addFileDescriptor(p.readFd, [&](int) { served += "first"; p.drain(); return false; });
    epoll.addFileDescriptor(p.readFd, [&](int) { served += "second"; p.drain(); return true; });
    EXPECT_NE(log.text().find("Failed to add descripto: " + std::to_string(p.readFd) + "  File exists"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(epoll.callbackCount(), 1u);

    p.signal();
    EXPECT_EQ(epoll.waitForEvents(0), EPollManager::WAIT_SERVED);
    EXPECT_EQ(served, "first");
}

TEST(EPollManager, RemovingAnUnknownDescriptorIsRefused) {
    LogCapture log;
    EPollManager epoll;
    Pipe p;
    epoll.removeFileDescriptor(p.readFd);
    EXPECT_NE(log.text().find("Failed to remove descripto: " + std::to_string(p.readFd) + "  "),
              std::string::npos)
        << log.text();
    EXPECT_EQ(epoll.callbackCount(), 0u);
}

TEST(EPollManager, DescriptorRemovedEarlierInTheBatchIsSkipped) {
    EPollManager epoll;
    Pipe a, b;
    int calls = 0;
    // Whichever the kernel serves first removes the other, whose event is
    // already in the same batch.
    epoll.addFileDescriptor(a.readFd, [&](int) { calls++; epoll.removeFileDescriptor(b.readFd); return false; });
    epoll.addFileDescriptor(b.readFd, [&](int) { calls++; epoll.removeFileDescriptor(a.readFd); return false; });
    a.signal();
    b.signal();
    EXPECT_EQ(epoll.waitForEvents(0), EPollManager::WAIT_SERVED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(epoll.callbackCount(), 1u);
}

TEST(EPollManager, CallbackMayRemoveItsOwnDescriptor) {
    // The process-wide instance, as the input bridge and GPIO inputs use it.
    EPollManager& epoll = EPollManager::INSTANCE;
    size_t before = epoll.callbackCount();
    Pipe p;
    // Captures live in the callback object: using them after the remove
    // shows the object outlives its map entry.
    auto label = std::make_shared<std::string>("a label long enough to live on the heap");
    std::string seen;
    epoll.addFileDescriptor(p.readFd, [&epoll, label, &seen, suffix = std::string(40, '!')](int fd) {
        epoll.removeFileDescriptor(fd);
        seen = *label + suffix;
        return true;
    });
    p.signal();
    EXPECT_EQ(epoll.waitForEvents(0), EPollManager::WAIT_FORCE_OUTPUT);
    EXPECT_EQ(seen, *label + std::string(40, '!'));
    EXPECT_EQ(epoll.callbackCount(), before);
    EXPECT_EQ(label.use_count(), 1);  // the callback is gone once it returned
}

TEST(EPollManager, AfterShutdownWaitsFailAndAddsAreRefused) {
    LogCapture log;
    EPollManager epoll;
    Pipe p;
    epoll.addFileDescriptor(p.readFd, [](int) { return false; });
    epoll.shutdown();
    EXPECT_EQ(epoll.callbackCount(), 0u);

    errno = 0;
    EXPECT_EQ(epoll.waitForEvents(0), EPollManager::WAIT_FAILED);
    EXPECT_EQ(errno, EBADF);

    epoll.addFileDescriptor(p.readFd, [](int) { return false; });
    EXPECT_NE(log.text().find("Failed to add descripto: " + std::to_string(p.readFd)), std::string::npos);
    EXPECT_EQ(epoll.callbackCount(), 0u);
    epoll.shutdown();  // a second shutdown (the destructor's too) does nothing
}

} // namespace
