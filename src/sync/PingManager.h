#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Whether hosts answer an ICMP echo, with the last answer of each host kept
// for whoever asks later. Nothing goes on the network until a ping is asked
// for.
//
// Pings use the kernel's unprivileged ICMP datagram sockets, which the
// sysctl net.ipv4.ping_group_range must allow for the daemon's group; where
// it does not, every host reports unreachable.
class PingManager {
public:
    struct Result {
        bool reachable = false;
        int roundTripMs = -1;  // -1 when unreachable
        uint64_t whenMS = 0;   // GetTimeMS() of the ping
    };

    static PingManager INSTANCE;

    // Logs once whether pings are possible here.
    void Initialize();
    // Forgets every result.
    void Cleanup();

    // Sends one echo request to an IPv4 address and waits up to `timeoutMs`
    // for its reply. Blocks the caller; any thread.
    Result ping(const std::string& address, int timeoutMs);
    // The result of the last ping of `address`, if it was ever pinged.
    std::optional<Result> lastResult(const std::string& address) const;

private:
    mutable std::mutex lock;
    std::map<std::string, Result> results;
};
