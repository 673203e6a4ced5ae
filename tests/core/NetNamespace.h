#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "../support/RequireCapability.h"  // relative, for the tools in bench/ too

// Moves the calling thread into a fresh network namespace for the life of
// the object, so that a test may create interfaces and addresses, and send
// broadcasts, without touching the machine's own network. Sockets the
// thread opens meanwhile belong to the namespace. Needs root; `active()`
// tells whether it worked.
class NetNamespace {
public:
    NetNamespace() {
        if (geteuid() != 0) {
            return;
        }
        original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        active_ = original >= 0 && unshare(CLONE_NEWNET) == 0 && ip({"link", "set", "lo", "up"});
    }
    ~NetNamespace() {
        if (active_) {
            setns(original, CLONE_NEWNET);
        }
        if (original >= 0) {
            close(original);
        }
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool active() const { return active_; }

    // Runs the ip tool in this namespace; true when it succeeded.
    static bool ip(const std::vector<std::string>& args) {
        std::string program = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t child = SpawnProgram(program, argv);
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // A veth pair whose first end has `address` (with prefix length) and
    // both ends up.
    static bool addVethPair(const std::string& name, const std::string& peer, const std::string& address) {
        return ip({"link", "add", name, "type", "veth", "peer", "name", peer}) &&
               ip({"addr", "add", address, "dev", name}) && ip({"link", "set", peer, "up"}) &&
               ip({"link", "set", name, "up"});
    }

    // Who may open unprivileged ICMP sockets in this namespace.
    static bool setPingGroupRange(const std::string& range) {
        std::ofstream sysctl("/proc/sys/net/ipv4/ping_group_range");
        sysctl << range << "\n";
        return static_cast<bool>(sysctl.flush());
    }

private:
    int original = -1;
    bool active_ = false;
};

#define REQUIRE_NET_NAMESPACE(ns)                                                               \
    REQUIRE_CAPABILITY((ns).active(), "needs root and network namespaces to change interfaces " \
                                      "without touching the machine's network")
