// A long run of the real daemon under the load and faults of a busy show,
// and the time a stop signal takes to end it.
//
// Soak: vyrd bridges E1.31 universes (unicast, 512 channels each) at 40
// frames a second, each frame a burst and a sync packet, to a recording
// TestOutput over every channel. Meanwhile: a burst of API requests every
// 10 s (8 connections, 200 requests); ci-universes.json rewritten every 5 s,
// every fourth time with a broken file that the next rewrite mends; a
// batch of malformed E1.31 and DDP datagrams every 7 s; a 2 s SIGSTOP at
// 2:30 of every ten minutes; the settings file truncated, deleted and
// written again once a minute. Every minute one line: resident memory,
// descriptors, threads, datagrams sent, datagrams the kernel dropped at a
// closed port (a socket the daemon closed, e.g. on a reload) and at a full
// receive buffer, outside and inside the fault windows (a SIGSTOP and the
// second after it), and the p99 of the API requests of that minute. At the
// end the daemon gets SIGTERM while still bridging; the time to its exit,
// with its output stopped and closed, is printed.
//
// --stop-time: SIGTERM-to-exit times of a daemon started afresh each time,
// idle and while bridging, `--repeats` times each.
//
// With root the run has a network namespace of its own, so the ports, the
// API and the kernel's UDP counters are the run's alone.
//
// Usage: daemon_soak [--minutes N] [--universes N] [--program PATH]
//        daemon_soak --stop-time [--repeats N] [--universes N] [--program PATH]
//        (defaults: 30 minutes, 1000 universes, 10 repeats, build/bin/vyrd
//        beside this tool; PATH may be a wrapper such as a heap profiler's:
//        the figures follow the process that runs the main loop)

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/bridge/BridgePackets.h"
#include "BenchUdp.h"
#include "../tests/core/NetNamespace.h"
#include "../tests/support/DaemonProcess.h"
#include "../tests/support/TempMediaDir.h"
#include "../tests/support/TestOutputRecords.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int FPS = 40;
constexpr int CHANNELS = 512;
constexpr uint16_t E131_PORT = 5568;
constexpr uint16_t DDP_PORT = 4048;
constexpr uint16_t API_PORT = 32322;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t entries(const std::string& folder) {
    size_t n = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            n += e->d_name[0] != '.';
        }
        closedir(dir);
    }
    return n;
}

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::string universesJson(int universes) {
    return R"({"channelInputs": [{"type": "universes", "enabled": 1, "universes": [{"active": 1, "id": 1, )"
           R"("universeCount": )" +
           std::to_string(universes) + R"(, "startChannel": 1, "channelCount": 512, "type": 1}]}]})";
}

// A media directory whose daemon bridges `universes` universes (none when 0)
// to one recording output over all their channels.
void prepareMedia(const TempMediaDir& media, int universes) {
    media.write("settings", "MultiSyncPort = \"0\"\n");
    int channels = std::max(universes, 1) * CHANNELS;
    media.write("config/co-other.json",
                R"({"channelOutputs": [{"type": "TestOutput", "enabled": 1, "startChannel": 1, "channelCount": )" +
                    std::to_string(channels) + R"(, "recordFile": ")" + media.file("records.bin") + R"("}]})");
    if (universes > 0) {
        media.write("config/ci-universes.json", universesJson(universes));
    }
}

// The process running the main loop: with a wrapper it is not the one
// started.
pid_t loopPid(const DaemonProcess& daemon) {
    std::smatch m;
    std::string log = daemon.log();
    if (!std::regex_search(log, m, std::regex(R"(\((\d+)\) [^\n]*Starting main processing loop)"))) {
        return -1;
    }
    return std::stoi(m[1]);
}

// Sends every universe once per frame and a sync packet, at the frame rate,
// until stopped.
class UniverseSender {
public:
    explicit UniverseSender(int universes) {
        for (int u = 1; u <= universes; u++) {
            packets.push_back(E131Data(uint16_t(u), 0, Pattern(CHANNELS, uint8_t(u))));
        }
        packets.push_back(E131Extended(1));
        thread = std::thread([this] { run(); });
    }
    ~UniverseSender() {
        stop = true;
        thread.join();
    }
    uint64_t sent() const { return sentCount; }

private:
    void run() {
        LoopbackBurst burst(packets, E131_PORT);
        auto next = Clock::now();
        for (uint8_t sequence = 0; !stop; sequence++) {
            for (size_t i = 0; i + 1 < packets.size(); i++) {
                packets[i][111] = sequence;
            }
            sentCount += burst.send();
            next += std::chrono::microseconds(1000000 / FPS);
            std::this_thread::sleep_until(next);
        }
    }

    std::vector<Bytes> packets;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sentCount{0};
    std::thread thread;
};

// One GET of the API; its time in ms, or -1 when it failed.
double apiRequest(const char* path) {
    auto start = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(API_PORT);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    std::string reply;
    char buffer[4096];
    for (ssize_t n; ok && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
        reply.append(buffer, size_t(n));
    }
    close(fd);
    ok = ok && reply.rfind("HTTP/1.", 0) == 0 && reply.find(" 200 ") != std::string::npos;
    return ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// A burst of API requests from 8 connections at a time.
void apiBurst(std::vector<double>& latenciesMs, size_t& failures) {
    std::mutex lock;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++) {
        clients.emplace_back([&] {
            for (int i = 0; i < 25; i++) {
                double ms = apiRequest(i % 2 ? "/vyrd/status" : "/vyrd/e131stats");
                std::lock_guard<std::mutex> guard(lock);
                if (ms < 0) {
                    failures++;
                } else {
                    latenciesMs.push_back(ms);
                }
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
}

void malformedBatch() {
    UdpSender sender;
    for (int i = 0; i < 100; i++) {
        Bytes packet = E131Data(uint16_t(1 + i % 10), 0, Pattern(CHANNELS, 1));
        packet.resize(size_t(i % 126));  // cut anywhere inside the headers
        sender.send(E131_PORT, packet);
        Bytes lying = E131Data(1, 0, Pattern(16, 1));
        putBE16(lying, 123, 600);  // declares more channels than it holds
        sender.send(E131_PORT, lying);
        Bytes ddp = Ddp(0, Pattern(64, 2));
        ddp.resize(size_t(i % 10));
        sender.send(DDP_PORT, ddp);
    }
}

// How the daemon ended: seconds from the signal, its exit status and
// whether its output's last two calls were its stop and close.
struct Ending {
    double seconds = -1;
    int status = -1;
    bool outputClosed = false;
};

// Whether `pid` has ended (a child not waited for yet counts as ended).
bool ended(pid_t pid) {
    std::string stat = DaemonProcess::read("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' || stat[end + 2] == 'X';
}

Ending stopWithSigterm(DaemonProcess& daemon, pid_t pid, const std::string& records) {
    Ending ending;
    auto start = Clock::now();
    kill(pid, SIGTERM);
    for (int i = 0; i < 30000 && !ended(pid); i++) {
        usleep(1000);
    }
    ending.seconds = secondsSince(start);
    ending.status = daemon.wait(30);
    std::vector<TestOutputRecord> calls = ReadTestOutputRecords(records);
    ending.outputClosed = calls.size() >= 2 && calls[calls.size() - 2].call == TestOutputCall::StoppingOutput &&
                          calls.back().call == TestOutputCall::Close;
    return ending;
}

struct Options {
    bool stopTime = false;
    int minutes = 30;
    int universes = 1000;
    int repeats = 10;
    std::string program;
};

bool startDaemon(DaemonProcess& daemon, pid_t& pid) {
    fflush(stdout);  // or the child's copy of the buffer is written too
    daemon.start({"-f"});
    if (!daemon.waitForLog("Starting main processing loop", 1, 60)) {
        fprintf(stderr, "the daemon did not start; its log:\n%s\n%s\n", daemon.log().c_str(),
                daemon.console().c_str());
        return false;
    }
    pid = loopPid(daemon);
    return pid > 0;
}

int stopTimes(const Options& options) {
    printf("SIGTERM to exit, %d runs each (seconds)\n", options.repeats);
    for (int universes : {0, options.universes}) {
        std::vector<double> times;
        int bad = 0;
        for (int r = 0; r < options.repeats; r++) {
            TempMediaDir media;
            prepareMedia(media, universes);
            DaemonProcess daemon(media, options.program);
            pid_t pid = -1;
            if (!startDaemon(daemon, pid)) {
                return 1;
            }
            std::unique_ptr<UniverseSender> sender;
            if (universes > 0) {
                sender = std::make_unique<UniverseSender>(universes);
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
            Ending ending = stopWithSigterm(daemon, pid, media.file("records.bin"));
            bad += ending.status != 0 || !ending.outputClosed;
            times.push_back(ending.seconds);
        }
        printf("%-32s median %.3f  max %.3f  (%d of %d without status 0 and output closed)\n",
               universes ? ("bridging " + std::to_string(universes) + " universes").c_str() : "idle",
               percentile(times, 0.5), percentile(times, 1.0), bad, options.repeats);
    }
    return 0;
}

// Settings file faults once a minute, 30 s in: truncated, deleted 2 s later,
// written again 2 s after that.
class SettingsFaults {
public:
    explicit SettingsFaults(const TempMediaDir& media) : media(media), original(DaemonProcess::read(media.file("settings"))) {}
    void at(int second) {
        switch (second % 60) {
        case 30:
            std::ofstream(media.file("settings"), std::ios::trunc).flush();
            break;
        case 32:
            std::filesystem::remove(media.file("settings"));
            break;
        case 34:
            media.write("settings", original);
            break;
        default:
            break;
        }
    }

private:
    const TempMediaDir& media;
    std::string original;
};

int soak(const Options& options) {
    TempMediaDir media;
    prepareMedia(media, options.universes);
    DaemonProcess daemon(media, options.program);
    pid_t pid = -1;
    if (!startDaemon(daemon, pid)) {
        return 1;
    }
    SettingsFaults settingsFaults(media);
    UniverseSender sender(options.universes);

    printf("soak: %d universes at %d fps for %d minutes, daemon pid %d\n", options.universes, FPS, options.minutes,
           pid);
    printf("%6s %9s %5s %8s %11s %12s %12s %12s %9s %8s\n", "minute", "rss kB", "fds", "threads", "sent",
           "closed-port", "buffer", "buffer-fault", "api p99", "api fail");
    fflush(stdout);
    const auto start = Clock::now();
    uint64_t lastNoPorts = udpCounter("NoPorts");
    uint64_t lastBuffer = udpCounter("RcvbufErrors");
    uint64_t closedPort = 0, bufferClean = 0, bufferFault = 0;
    uint64_t minuteClosed = 0, minuteClean = 0, minuteFault = 0;
    std::vector<double> minuteLatencies;
    size_t minuteFailures = 0;
    std::vector<double> allLatencies;
    double faultUntil = -1;
    int rewrites = 0;
    for (int second = 1; second <= options.minutes * 60; second++) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        // Counters first, so that each second's drops belong to the fault
        // state of the second they happened in.
        uint64_t noPorts = udpCounter("NoPorts");
        uint64_t buffer = udpCounter("RcvbufErrors");
        bool inFault = secondsSince(start) <= faultUntil + 1.0;
        minuteClosed += noPorts - lastNoPorts;
        (inFault ? minuteFault : minuteClean) += buffer - lastBuffer;
        lastNoPorts = noPorts;
        lastBuffer = buffer;

        if (second % 600 == 150) {
            kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            kill(pid, SIGCONT);
            faultUntil = secondsSince(start) + 1.0;
        }
        if (second % 5 == 0) {
            rewrites++;
            media.write("config/ci-universes.json", rewrites % 4 == 0 ? std::string(R"({"channelInputs": [{"type)")
                                                                      : universesJson(options.universes));
        }
        if (second % 7 == 0) {
            malformedBatch();
        }
        if (second % 10 == 0) {
            apiBurst(minuteLatencies, minuteFailures);
        }
        settingsFaults.at(second);

        if (second % 60 == 0) {
            closedPort += minuteClosed;
            bufferClean += minuteClean;
            bufferFault += minuteFault;
            printf("%6d %9ld %5zu %8zu %11llu %12llu %12llu %12llu %9.2f %8zu\n", second / 60, rssKb(pid),
                   entries("/proc/" + std::to_string(pid) + "/fd"), entries("/proc/" + std::to_string(pid) + "/task"),
                   (unsigned long long)sender.sent(), (unsigned long long)minuteClosed,
                   (unsigned long long)minuteClean, (unsigned long long)minuteFault,
                   percentile(minuteLatencies, 0.99), minuteFailures);
            fflush(stdout);
            allLatencies.insert(allLatencies.end(), minuteLatencies.begin(), minuteLatencies.end());
            minuteLatencies.clear();
            minuteFailures = 0;
            minuteClosed = minuteClean = minuteFault = 0;
        }
    }
    printf("total: sent %llu, dropped at a closed port %llu, at a full buffer %llu outside faults and %llu in "
           "them (%.4f %% outside); API p99 %.2f ms\n",
           (unsigned long long)sender.sent(), (unsigned long long)closedPort, (unsigned long long)bufferClean,
           (unsigned long long)bufferFault, 100.0 * double(bufferClean + closedPort) / double(sender.sent()),
           percentile(allLatencies, 0.99));
    Ending ending = stopWithSigterm(daemon, pid, media.file("records.bin"));
    printf("SIGTERM while bridging: exit after %.3f s, status %d, output %s\n", ending.seconds, ending.status,
           ending.outputClosed ? "stopped and closed" : "NOT stopped and closed");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    options.program = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/vyrd";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--stop-time") {
            options.stopTime = true;
        } else if (arg == "--minutes" && hasValue) {
            options.minutes = atoi(argv[++i]);
        } else if (arg == "--universes" && hasValue) {
            options.universes = atoi(argv[++i]);
        } else if (arg == "--repeats" && hasValue) {
            options.repeats = atoi(argv[++i]);
        } else if (arg == "--program" && hasValue) {
            options.program = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--minutes N] [--universes N] [--program PATH]\n"
                    "       %s --stop-time [--repeats N] [--universes N] [--program PATH]\n",
                    argv[0], argv[0]);
            return 2;
        }
    }
    NetNamespace ns;
    if (!ns.active()) {
        fprintf(stderr, "warning: no network namespace of its own (needs root): ports and counters are shared\n");
    }
    return options.stopTime ? stopTimes(options) : soak(options);
}
