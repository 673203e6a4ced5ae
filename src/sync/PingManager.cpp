/*
 * Sends single ICMP echo requests and remembers the latest result per address. Each ping opens its
 * own socket, sends a bare header, waits for the matching reply until its deadline and then stores
 * the outcome under the address text. The lock covers the result map and not the waiting, so pings
 * from several threads run side by side and lastResult does not wait for them.
 */
#include "sync/PingManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/timeutil.h"

PingManager PingManager::INSTANCE;

namespace {

// An ICMP datagram socket, closed when it goes out of scope; -1 when the
// kernel refuses one (errno tells why).
class IcmpSocket {
public:
    IcmpSocket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
    ~IcmpSocket() {
        if (fd >= 0) {
            close(fd);
        }
    }
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    const int fd;
};

const char* const NOT_ALLOWED_HINT =
    "allow them for the daemon's group with the sysctl net.ipv4.ping_group_range";

// Waits for the echo reply with this sequence number; the kernel matches
// the identifier to the socket itself.
bool awaitReply(int fd, uint16_t sequence, uint64_t deadlineMS) {
    // The remaining time is worked out anew on each pass, so other packets do not extend the wait:
    // with 1000 ms allowed and a stray packet after 300, the next poll gets 700.
    for (uint64_t now = GetTimeMS(); now < deadlineMS; now = GetTimeMS()) {
        pollfd wait{fd, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(deadlineMS - now));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        // The request carries no payload and just the header is examined, so a longer reply may be
        // cut off here.
        uint8_t reply[256];
        ssize_t received = recv(fd, reply, sizeof(reply), 0);
        if (received < static_cast<ssize_t>(sizeof(icmphdr))) {
            continue;  // nothing, or too short to be an echo reply
        }
        icmphdr header;
        memcpy(&header, reply, sizeof(header));
        if (header.type == ICMP_ECHOREPLY && ntohs(header.un.echo.sequence) == sequence) {
            return true;
        }
    }
    return false;
}

} // namespace

void PingManager::Initialize() {
    // The socket serves as a test and is closed on return; ping opens its own.
    IcmpSocket probe;
    if (probe.fd < 0) {
        LogInfo(Loggers::General, "Pings are not allowed here (%s); every host will report unreachable; %s\n",
                strerror(errno), NOT_ALLOWED_HINT);
    }
}

void PingManager::Cleanup() {
    std::lock_guard<std::mutex> guard(lock);
    results.clear();
}

PingManager::Result PingManager::ping(const std::string& address, int timeoutMs) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        LogWarn(Loggers::General, "Cannot ping \"%s\": not an IPv4 address\n", address.c_str());
        // Nothing is stored for text that is not an address, so lastResult does not learn of it.
        return Result{};
    }
    // Shared by all callers so that overlapping pings differ; it wraps from 65535 to 0.
    static std::atomic<uint16_t> nextSequence{1};
    uint16_t sequence = nextSequence++;
    Result result;
    uint64_t start = GetTimeMS();
    result.whenMS = start;

    IcmpSocket icmp;
    // Without a socket the result stays unreachable but is still stored below, with its time.
    if (icmp.fd < 0) {
        LogDebug(Loggers::General, "Cannot ping %s: %s; %s\n", address.c_str(), strerror(errno), NOT_ALLOWED_HINT);
    } else {
        icmphdr request{};
        request.type = ICMP_ECHO;
        request.un.echo.sequence = htons(sequence);
        // The kernel fills in the identifier and the checksum.
        if (sendto(icmp.fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
            LogDebug(Loggers::General, "Cannot ping %s: %s\n", address.c_str(), strerror(errno));
        } else if (awaitReply(icmp.fd, sequence, start + std::max(timeoutMs, 0))) {
            result.reachable = true;
            // Whole milliseconds: a reply within the same millisecond gives 0, which is distinct
            // from the -1 of an unreachable host.
            result.roundTripMs = static_cast<int>(GetTimeMS() - start);
        }
    }
    std::lock_guard<std::mutex> guard(lock);
    // When two pings of one address overlap, the one that finishes last is kept.
    results[address] = result;
    return result;
}

std::optional<PingManager::Result> PingManager::lastResult(const std::string& address) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = results.find(address);
    if (it == results.end()) {
        return std::nullopt;
    }
    return it->second;
}
