#pragma once

#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Relative to this file, so that the tools in bench/ can include it too.
#include "FreeUdpPort.h"
#include "Occurrences.h"
#include "TempMediaDir.h"

// Runs build/bin/vyrd on a temporary media directory with a private runtime
// folder, and talks to it through its log and its command socket.
class DaemonProcess {
public:
#ifdef VYR_BIN_DIR
    explicit DaemonProcess(const TempMediaDir& media) : DaemonProcess(media, VYR_BIN_DIR "/vyrd") {}
#endif
    // The daemon at `program`, an absolute path.
    DaemonProcess(const TempMediaDir& media, std::string program) : media_(media), program_(std::move(program)) {
        runtimeDir_ = media.path() + "/run";
        std::filesystem::create_directories(runtimeDir_);
        std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
    }
    ~DaemonProcess() { kill(); }

    // Starts the daemon with `args`; its console output goes to console.txt,
    // or its standard output alone to `standardOutput` when one is named.
    void start(const std::vector<std::string>& args, const std::string& standardOutput = "") {
        child_ = fork();
        if (child_ == 0) {
            setenv("VYR_MEDIA_DIR", media_.path().c_str(), 1);
            setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
            std::string console = media_.file("console.txt");
            freopen(standardOutput.empty() ? console.c_str() : standardOutput.c_str(), "a", stdout);
            freopen(console.c_str(), "a", stderr);
            std::vector<std::string> all = {program_};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    std::string log() const { return read(media_.file("logs/vyrd.log")); }
    std::string console() const { return read(media_.file("console.txt")); }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the log holds `what` at least `times` times.
    bool waitForLog(const std::string& what, size_t times = 1, int seconds = 20) const {
        for (int i = 0; i < seconds * 20; i++) {
            if (occurrences(log(), what) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until the media directory's file `relative` holds `what`.
    bool waitForFile(const std::string& relative, const std::string& what, int seconds = 20) const {
        for (int i = 0; i < seconds * 20; i++) {
            if (read(media_.file(relative)).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Sends one command datagram to the daemon's command socket.
    bool sendCommand(const std::string& command) const {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = runtimeDir_ + "/vyrd/command.sock";
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        bool ok = sendto(fd, command.data(), command.size(), 0, (sockaddr*)&addr, sizeof(addr)) ==
                  (ssize_t)command.size();
        close(fd);
        return ok;
    }

    // Exit status of the started process, or -1 when it did not end in time.
    int wait(int seconds = 20) {
        for (int i = 0; i < seconds * 20 && child_ > 0; i++) {
            int status = 0;
            if (waitpid(child_, &status, WNOHANG) == child_) {
                child_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    pid_t pid() const { return child_; }

    // Daemons of tests running side by side must not meet on the
    // multi-system sync port.
    static std::string syncPortSetting() {
        return "MultiSyncPort = \"" + std::to_string(FreeUdpPort()) + "\"\n";
    }

    void kill() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

private:
    const TempMediaDir& media_;
    std::string program_;
    std::string runtimeDir_;
    pid_t child_ = -1;
};
