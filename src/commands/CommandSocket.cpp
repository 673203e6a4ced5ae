/*
 * Receives commands as datagrams on a local socket, runs them through the CommandManager and sends
 * each result back to the sender's address. The main loop calls process when the descriptor is
 * readable; it drains the queue, and runMessage turns each datagram into a result. Finished
 * results are answered at once, while others wait in a pending list that a periodic timer polls.
 * Opening starts by closing, so it can be repeated, and closing drops replies still pending.
 */
#include "commands/CommandSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timers.h"
#include "commands/Commands.h"

namespace {

// A command and its arguments are far smaller; anything larger is refused
// rather than cut short and run half.
constexpr size_t MAX_COMMAND_BYTES = 16384;
// How often results that finish later are asked whether they are done.
constexpr uint64_t REPLY_POLL_MS = 20;
const char* const REPLY_TIMER = "CommandSocketReplies";

struct PeerAddress {
    sockaddr_un addr{};
    // Holds the size of addr before a receive and the length of the sender's address after it.
    socklen_t len = 0;
    // An unbound client socket arrives with the family alone: it takes no reply.
    bool canReply() const { return len > offsetof(sockaddr_un, sun_path); }
};

std::unique_ptr<Command::Result> refuse(const std::string& text) {
    return std::make_unique<Command::ErrorResult>(text);
}

std::unique_ptr<Command::Result> runMessage(std::string text) {
    // Line-based tools end what they send with a newline.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (text.empty()) {
        LogWarn(Loggers::Control, "Empty message on the command socket\n");
        return refuse("Empty command");
    }
    // Leading blanks are skipped only to recognise JSON; the text itself is passed on with them.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '{') {
        Json::Value json;
        if (!LoadJsonFromString(text, json)) {
            LogWarn(Loggers::Control, "Message on the command socket is not valid JSON\n");
            return refuse("Invalid JSON command");
        }
        return CommandManager::INSTANCE.run(json);
    }
    // In the text form the first field is the name and the others are the arguments: "Name,a,b"
    // runs Name with a and b.
    std::vector<std::string> fields = split(text, ',');
    std::string name = fields.front();
    fields.erase(fields.begin());
    return CommandManager::INSTANCE.run(name, fields);
}

class CommandSocket {
public:
    int open() {
        close();
        std::string socketPath = GetCommandSocketPath();
        if (socketPath.empty()) {
            LogErr(Loggers::Control, "No command socket: there is no private runtime folder\n");
            return -1;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A length equal to the array size is refused too, since the terminating zero copied below
        // needs the last byte.
        if (socketPath.size() >= sizeof(addr.sun_path)) {
            LogErr(Loggers::Control, "No command socket: the path %s is too long for a socket; set XDG_RUNTIME_DIR to a shorter folder\n",
                   socketPath.c_str());
            return -1;
        }
        memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);

        // Non-blocking mode is what ends the loop in process: once the queue is empty the read
        // fails with EAGAIN instead of stalling the main loop.
        UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!sock.valid()) {
            LogErr(Loggers::Control, "No command socket: socket() failed: %s\n", strerror(errno));
            return -1;
        }
        // A daemon that ended without cleaning up leaves its socket behind.
        if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
            LogErr(Loggers::Control, "No command socket: cannot remove the old %s: %s\n", socketPath.c_str(),
                   strerror(errno));
            return -1;
        }
        if (bind(sock.get(), (const sockaddr*)&addr, sizeof(addr)) != 0) {
            LogErr(Loggers::Control, "No command socket: cannot bind %s: %s\n", socketPath.c_str(), strerror(errno));
            return -1;
        }
        if (chmod(socketPath.c_str(), 0600) != 0) {
            LogErr(Loggers::Control, "No command socket: cannot make %s private: %s\n", socketPath.c_str(),
                   strerror(errno));
            // Removed by hand because path is not set yet, so close would not know of this file.
            unlink(socketPath.c_str());
            return -1;
        }
        // The members are set only after every step has succeeded, so a failed open leaves the
        // object in its closed state.
        fd = std::move(sock);
        path = socketPath;
        LogDebug(Loggers::Control, "Command socket at %s\n", path.c_str());
        return fd.get();
    }

    void process() {
        if (!fd.valid()) {
            return;
        }
        std::vector<char> buffer(MAX_COMMAND_BYTES);
        while (true) {
            PeerAddress from;
            // recvfrom overwrites the length, so it has to be set anew for each datagram.
            from.len = sizeof(from.addr);
            // MSG_TRUNC makes the call report the datagram's full length.
            ssize_t n = recvfrom(fd.get(), buffer.data(), buffer.size(), MSG_TRUNC, (sockaddr*)&from.addr, &from.len);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    LogErr(Loggers::Control, "Cannot read the command socket: %s\n", strerror(errno));
                }
                return;
            }
            // The kernel may report an address length greater than the space it was given; the cap
            // keeps later replies from reading past addr.
            from.len = std::min<socklen_t>(from.len, sizeof(from.addr));
            // A datagram of 20000 bytes gives n = 20000 with only the first 16384 in the buffer,
            // so it is refused; one of exactly 16384 still runs. The excess is discarded by the
            // kernel, and the next read starts at the next datagram.
            if ((size_t)n > buffer.size()) {
                LogWarn(Loggers::Control, "Refusing a command of %zd bytes on the command socket; the limit is %zu\n",
                        n, buffer.size());
                answer(refuse("Command too long"), from);
                continue;
            }
            // The length is passed explicitly because the buffer has no terminator. An empty
            // datagram gives n = 0 and is answered as an empty command.
            answer(runMessage(std::string(buffer.data(), n)), from);
        }
    }

    void close() {
        // The timer's callback walks pending and sends on fd, so it is stopped before either is
        // cleared.
        Timers::INSTANCE.stopTimer(REPLY_TIMER);
        pending.clear();
        fd.reset();
        // An empty path means no socket file belongs to this object, which makes a second close
        // harmless.
        if (!path.empty()) {
            unlink(path.c_str());
            path.clear();
        }
    }

private:
    // Keeps its own copy of the sender's address, as the one in process lasts for a single
    // datagram.
    struct Pending {
        std::unique_ptr<Command::Result> result;
        PeerAddress to;
    };

    void answer(std::unique_ptr<Command::Result> result, const PeerAddress& to) {
        if (result->isDone()) {
            send(result->get(), to);
            return;
        }
        // The reply waits for the result; the main loop goes on meanwhile.
        pending.push_back({std::move(result), to});
        // A size of one means the list was empty before, so the timer is started once per busy
        // spell; sendFinished stops it when the list empties again.
        if (pending.size() == 1) {
            Timers::INSTANCE.addPeriodicTimer(REPLY_TIMER, REPLY_POLL_MS, [this] { sendFinished(); });
        }
    }

    void sendFinished() {
        // Results are answered as they finish, so a quick command may be answered before a slower
        // one that arrived earlier.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->result->isDone()) {
                send(it->result->get(), it->to);
                // erase returns the element after the removed one, so the loop advances only in
                // the other branch.
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        if (pending.empty()) {
            Timers::INSTANCE.stopTimer(REPLY_TIMER);
        }
    }

    void send(const std::string& text, const PeerAddress& to) {
        if (!to.canReply() || !fd.valid()) {
            return;
        }
        // MSG_DONTWAIT keeps a client that does not read its replies from blocking the main loop.
        // A reply that cannot be sent is logged and dropped, not retried.
        if (sendto(fd.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL, (const sockaddr*)&to.addr,
                   to.len) < 0) {
            LogWarn(Loggers::Control, "Cannot send a command reply of %zu bytes: %s\n", text.size(), strerror(errno));
        }
    }

    UniqueFd fd;
    std::string path;
    std::vector<Pending> pending;
};

CommandSocket commandSocket;

} // namespace

int Command_Initialize() {
    return commandSocket.open();
}

void CommandProc() {
    commandSocket.process();
}

void CloseCommand() {
    commandSocket.close();
}

std::string GetCommandSocketPath() {
    std::string dir = GetRuntimeDir();
    // The empty result is passed on rather than turned into "/command.sock" in the root folder;
    // open checks for it and gives up.
    return dir.empty() ? "" : dir + "/command.sock";
}
