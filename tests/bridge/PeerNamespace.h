#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../core/NetNamespace.h"  // relative, for the tools in bench/ too

extern char** environ;

// A second network namespace joined to the calling thread's namespace by a
// veth pair: the near end stays here, the far end lives in the peer. Other
// programs run in the peer with "ip netns exec"; threads of the test enter
// it with setns. Everything is removed again by the destructor. Needs root.
class PeerNamespace {
public:
    // `nearAddress` and `farAddress` carry their prefix length, e.g.
    // "10.231.0.1/24". `nearName` names the near end (default: made up).
    PeerNamespace(const std::string& tag, const std::string& nearAddress, const std::string& farAddress,
                  const std::string& nearName = "") {
        static std::atomic<int> serial{0};
        std::string id = std::to_string(getpid() % 100000) + "-" + std::to_string(serial++);
        name_ = "vyrbr" + tag + id;
        nearInterface_ = nearName.empty() ? "vb" + tag + id : nearName;
        farInterface_ = "vp" + tag + id;
        ok_ = NetNamespace::ip({"netns", "add", name_});
        if (!ok_) {
            return;
        }
        created_ = true;
        ok_ = NetNamespace::ip({"link", "add", nearInterface_, "type", "veth", "peer", "name", farInterface_}) &&
              NetNamespace::ip({"link", "set", farInterface_, "netns", name_}) &&
              NetNamespace::ip({"addr", "add", nearAddress, "dev", nearInterface_}) &&
              NetNamespace::ip({"link", "set", nearInterface_, "up"}) &&
              NetNamespace::ip({"-n", name_, "addr", "add", farAddress, "dev", farInterface_}) &&
              NetNamespace::ip({"-n", name_, "link", "set", farInterface_, "up"}) &&
              NetNamespace::ip({"-n", name_, "link", "set", "lo", "up"}) &&
              // Multicast senders there need a route for the groups.
              NetNamespace::ip({"-n", name_, "route", "add", "224.0.0.0/4", "dev", farInterface_});
    }
    ~PeerNamespace() {
        if (created_) {
            NetNamespace::ip({"netns", "del", name_});  // takes the veth pair with it
        }
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& nearInterface() const { return nearInterface_; }
    const std::string& farInterface() const { return farInterface_; }
    // The namespace's name, for "ip netns exec" and "ip -n".
    const std::string& name() const { return name_; }

    // Starts `argv` (argv[0] an absolute path) in the peer with its output
    // in `outputFile`; returns the process id.
    pid_t start(const std::vector<std::string>& argv, const std::string& outputFile) const {
        std::string ipTool = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
        std::vector<std::string> all = {ipTool, "netns", "exec", name_};
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (std::string& a : all) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t child = -1;
        if (posix_spawn(&child, ipTool.c_str(), &actions, nullptr, args.data(), environ) != 0) {
            child = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }

    // Runs `body` on a thread that has entered the peer.
    std::thread inside(std::function<void()> body) const {
        std::string path = "/run/netns/" + name_;
        return std::thread([path, body] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) {
                close(fd);
            }
            if (entered) {
                body();
            }
        });
    }

private:
    std::string name_;
    std::string nearInterface_;
    std::string farInterface_;
    bool created_ = false;
    bool ok_ = false;
};

// The exit status of `child`, waiting at most `seconds`; -1 (after killing
// it) when it did not end in time.
inline int WaitForChild(pid_t child, int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}
