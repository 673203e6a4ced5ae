/*
 * Exercises the command socket from the outside, with a client that sends datagrams and reads the
 * replies arriving at its own path. The tests step the receiving side themselves: a datagram waits
 * until CommandProc() is called, and a result that is not done by then is answered from a later
 * timer pass. Command_Initialize() therefore comes before any send, and CommandProc() before any
 * read. The socket's path follows XDG_RUNTIME_DIR, which the fixture points into the test's media
 * folder and restores afterwards.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "TestCommands.h"
#include "base/files.h"
#include "commands/CommandSocket.h"

namespace {

// A client as another program would be: its own bound datagram socket.
class Client {
public:
    // An empty path leaves the socket unbound, so the receiver gets no address to reply to.
    explicit Client(const std::string& ownPath) : path(ownPath) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (!ownPath.empty()) {
            sockaddr_un addr = address(ownPath);
            EXPECT_EQ(bind(fd, (sockaddr*)&addr, sizeof(addr)), 0) << strerror(errno);
        }
    }
    ~Client() {
        close(fd);
        // Closing a bound socket does not remove its file.
        if (!path.empty()) {
            unlink(path.c_str());
        }
    }
    void send(const std::string& message) {
        sockaddr_un to = address(GetCommandSocketPath());
        ASSERT_EQ(sendto(fd, message.data(), message.size(), 0, (sockaddr*)&to, sizeof(to)), (ssize_t)message.size())
            << strerror(errno);
    }
    // The next reply; nothing when none is waiting within `waitMs`.
    std::optional<std::string> receive(int waitMs = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // An empty datagram gives n == 0 and thus an empty string, which is not the same as
        // nullopt: the reply to a bare "Echo" is one.
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
    }

private:
    static sockaddr_un address(const std::string& p) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte left alone, so the path stays terminated; a
        // longer one would be cut short.
        strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
        return addr;
    }
    std::string path;
    int fd = -1;
};

class CommandSocketTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The runtime folder goes inside this test's media folder.
        const char* old = getenv("XDG_RUNTIME_DIR");
        // Copied before setenv(), which may invalidate the pointer that getenv() returned.
        savedRuntimeDir = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("XDG_RUNTIME_DIR", media.path().c_str(), 1);
    }
    void TearDown() override {
        // This also runs after a test that closed the socket itself, so closing twice has to be
        // harmless.
        CloseCommand();
        if (savedRuntimeDir) {
            setenv("XDG_RUNTIME_DIR", savedRuntimeDir->c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        CommandTest::TearDown();
    }
    std::optional<std::string> savedRuntimeDir;
};

TEST_F(CommandSocketTest, SocketIsPrivateAndReplacesAStaleOne) {
    std::string path = GetCommandSocketPath();
    ASSERT_EQ(path, media.path() + "/vyrd/command.sock");
    // An ordinary file plays the leftover. Binding to a path that exists fails, so it has to be
    // removed first.
    std::ofstream(path) << "left behind";

    int fd = Command_Initialize();
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);

    CloseCommand();
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
}

TEST_F(CommandSocketTest, AnswersEveryWaitingDatagram) {
    ASSERT_GE(Command_Initialize(), 0);
    Client client(media.file("client.sock"));
    // Texts with a zero byte need their length given, or the string would end at that byte:
    // "Echo," and "bin", the zero and "ary" make 5 + 7 = 12 bytes, of which 7 come back.
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"command": "Echo", "args": ["x", 5]})", "x|5"},
        {"Echo,a,b\n", "a|b"},
        {"Echo", ""},
        {"Nope,1", "Unknown command \"Nope\""},
        {R"({"command": "Echo", "args": [)", "Invalid JSON command"},
        {R"({"args": []})", "A command needs a \"command\" member naming it"},
        {"\n", "Empty command"},
        {std::string(20000, 'E'), "Command too long"},
        {std::string("Echo,bin\0ary", 12), std::string("bin\0ary", 7)},
    };
    // Nothing is read until CommandProc(), and the client's sends block, so the whole table must
    // fit in the socket's queue; one that outgrew it would hang here.
    for (const auto& [message, reply] : exchanges) {
        client.send(message);
    }
    // One call has to empty the queue, and the replies must come in the order of sending.
    CommandProc();
    for (const auto& [message, reply] : exchanges) {
        SCOPED_TRACE(message.substr(0, 40));
        EXPECT_EQ(client.receive(), reply);
    }
    EXPECT_EQ(client.receive(0), std::nullopt);
}

TEST_F(CommandSocketTest, SenderWithoutAddressStillRunsItsCommand) {
    ASSERT_GE(Command_Initialize(), 0);
    Client anonymous("");
    anonymous.send("Echo,quiet");
    CommandProc();
    // With no reply possible, Echo's record is the only trace of the run.
    auto calls = echo->takeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"quiet"});
}

TEST_F(CommandSocketTest, ResultThatFinishesLaterIsAnsweredWhenDone) {
    // The count goes 3, 2, 1, 0, so the third isDone() is the first to say yes.
    CommandManager::INSTANCE.addCommand(std::make_unique<LambdaCommand>(
        "Later", [](auto&) { return std::make_unique<LaterResult>(3, "finished"); }));
    ASSERT_GE(Command_Initialize(), 0);
    Client client(media.file("client.sock"));
    client.send("Later");
    CommandProc();
    EXPECT_EQ(client.receive(0), std::nullopt) << "answered before the result was done";

    // Each pass of the main loop's timers asks the result again; the passes
    // are stepped a second apart so that the periodic poll is always due.
    std::optional<std::string> reply;
    // The limit of ten passes makes a lost reply fail the test instead of looping for ever.
    for (int pass = 1; pass <= 10 && !reply; pass++) {
        Timers::INSTANCE.fireTimersInternal(GetTimeMS() + pass * 1000);
        reply = client.receive(0);
    }
    EXPECT_EQ(reply, "finished");
}

} // namespace
