#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../support/FreeUdpPort.h"

// A mosquitto broker of the test's own on a free loopback port, from a config
// the test writes; it can be stopped and started again on the same port.
class MqttBroker {
public:
    // `extraConfig` is appended to the listener's lines (password file, TLS).
    explicit MqttBroker(std::string extraConfig = "") : extra(std::move(extraConfig)) {
        char pattern[] = "/tmp/vyr-mqtt-XXXXXX";
        dir = mkdtemp(pattern);
        port = FreeLoopbackPort(SOCK_STREAM);
        start();
    }
    ~MqttBroker() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    MqttBroker(const MqttBroker&) = delete;
    MqttBroker& operator=(const MqttBroker&) = delete;

    // On a port another test took meanwhile, the broker exits at once; it
    // then starts again on another free port.
    void start() {
        for (int attempt = 0; attempt < 20; attempt++) {
            if (launch()) return;
            port = FreeLoopbackPort(SOCK_STREAM);
        }
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Runs a command line and returns what it wrote to standard output.
    static std::string run(const std::string& command) {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return output;
        std::array<char, 4096> buffer;
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
        pclose(pipe);
        return output;
    }
    // `count` messages on `topic` as "<retain> <topic> <payload>" lines, or
    // what arrived within `seconds`.
    std::string subscribe(const std::string& topic, int count, int seconds = 5, const std::string& options = "") const {
        return run("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " " + options + " -q 1 -W " +
                   std::to_string(seconds) + " -C " + std::to_string(count) + " -v -F '%r %t %p' -t '" + topic +
                   "' 2>/dev/null");
    }
    void publish(const std::string& topic, const std::string& payload, const std::string& options = "") const {
        run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " " + options + " -q 1 -t '" + topic +
            "' -m '" + payload + "'");
    }

    std::string dir;
    int port = 0;

private:
    bool launch() {
        {
            std::ofstream config(dir + "/mosquitto.conf");
            config << "listener " << port << " 127.0.0.1\n"
                   << "allow_anonymous " << (extra.find("password_file") == std::string::npos ? "true" : "false")
                   << "\n"
                   << "persistence false\nlog_dest stdout\nlog_type information\n"
                   // Run as whoever runs the test (a root broker would drop to
                   // another user, who cannot read the test's files).
                   << "user " << getpwuid(getuid())->pw_name << "\n"
                   << extra;
        }
        std::filesystem::remove(dir + "/broker.log");
        pid = fork();
        if (pid == 0) {
            // What the broker says of itself goes beside its config.
            int log = open((dir + "/broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            execlp("mosquitto", "mosquitto", "-c", (dir + "/mosquitto.conf").c_str(), (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::ifstream log(dir + "/broker.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            if (text.find(" running") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string extra;
    pid_t pid = -1;
};
