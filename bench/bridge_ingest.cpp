// Sustained E1.31 ingest of the input bridge, and the time from a sync
// packet to the frame reaching an output.
//
// The bridge runs in this process as the daemon runs it: its descriptors
// in EPollManager, served by one thread that plays the main loop (50 ms
// waits) and, on a sync packet, asks a second thread (playing the channel
// output thread) to send a frame to a TestOutput output. The process's main
// thread sends every universe once per frame as one burst (sendmmsg), then a
// sync packet, at the frame rate. At the end the bridge's counters are
// checked against what was sent, together with the kernel's UDP
// receive-buffer drops (RcvbufErrors). "cpu" is the CPU time (user and
// system) of the main-loop thread per packet and as a share of one core;
// the latency runs from sending a frame's sync packet to the output's
// SendData call with that frame's data.
//
// With root the run has a network namespace of its own, so that the ports
// and the kernel's counters are the run's alone.
//
// Usage: bridge_ingest [universes ...] [--fps N] [--seconds N]
//        (default: 200 and 2000 universes, 40 fps, 10 s each)

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/bridge/BridgePackets.h"
#include "BenchUdp.h"
#include "../tests/support/TempMediaDir.h"
#include "../tests/support/TestOutputRecords.h"
#include "EPollManager.h"
#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/log.h"
#include "base/process.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "e131bridge.h"

namespace {

uint64_t monotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000 + uint64_t(t.tv_nsec);
}

uint64_t threadCpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000 + uint64_t(t.tv_nsec);
}

bool bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

struct Options {
    std::vector<int> universeCounts;
    int fps = 40;
    int seconds = 10;
};

struct Figures {
    uint64_t sent = 0;
    uint64_t counted = 0;
    uint64_t rcvbufErrors = 0;
    double bridgeCpuNsPerPacket = 0;
    double bridgeCpuShare = 0;
    std::vector<double> latencyUs;
};

// Plays the channel output thread: sends one frame whenever asked.
class OutputThread {
public:
    OutputThread() : thread([this] { run(); }) {}
    ~OutputThread() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }
    void force() {
        {
            std::lock_guard<std::mutex> guard(lock);
            pending = true;
        }
        wake.notify_one();
    }

private:
    void run() {
        SetThreadName("bench-output");
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return pending || stopping; });
            if (stopping) {
                return;
            }
            pending = false;
            guard.unlock();
            sequence->ProcessSequenceData(0);
            sequence->SendSequenceData();
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;
    bool stopping = false;
    std::thread thread;
};

Figures run(int universes, const Options& options) {
    TempMediaDir media;
    std::string records = media.file("tmp/output.rec");
    // The output covers every universe, so each frame's checksum covers all
    // the data received.
    media.write("config/co-other.json",
                "{\"channelOutputs\": [{\"type\": \"TestOutput\", \"enabled\": 1, \"startChannel\": 1, "
                "\"channelCount\": " + std::to_string(universes * 512) + ", \"recordFile\": \"" + records + "\"}]}");
    std::string json = "{\"channelInputs\": [{\"type\": \"universes\", \"enabled\": 1, \"universes\": ["
                       "{\"active\": 1, \"id\": 1, \"universeCount\": " + std::to_string(universes) +
                       ", \"startChannel\": 1, \"channelCount\": 512, \"type\": 1}]}]}";
    media.write("config/ci-universes.json", json);

    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<uint64_t> bridgeCpuNs{0};
    std::vector<uint64_t> syncSentNs;  // by frame
    Figures figures;

    // Packets of one frame: every universe, then the sync packet.
    std::vector<Bytes> frame;
    for (int u = 1; u <= universes; u++) {
        frame.push_back(E131Data(uint16_t(u), 0, Pattern(512, uint8_t(u))));
    }
    std::vector<Bytes> syncFrame = {E131Extended(1)};

    std::thread bridge([&] {
        SetThreadName("bench-main");
        sequence = new Sequence(DaemonSequenceEnvironment());
        InitializeChannelOutputs();
        std::map<int, std::function<bool(int)>> unused;
        Bridge_Initialize(unused);
        ResetBytesReceived();  // the protocol counters outlive a reload
        {
            OutputThread output;
            ready = true;
            uint64_t cpuStart = threadCpuNs();
            while (!stop) {
                if (EPollManager::INSTANCE.waitForEvents(50) == EPollManager::WAIT_FORCE_OUTPUT) {
                    output.force();
                }
            }
            bridgeCpuNs = threadCpuNs() - cpuStart;
        }
        Bridge_Shutdown();
        CloseChannelOutputs();
        delete sequence;
        sequence = nullptr;
    });
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    uint64_t rcvbufBefore = udpCounter("RcvbufErrors");
    LoopbackBurst burst(frame, 5568);
    LoopbackBurst syncPacket(syncFrame, 5568);

    int frames = options.fps * options.seconds;
    uint64_t period = 1000000000ull / options.fps;
    uint64_t next = monotonicNs();
    for (int f = 0; f < frames; f++) {
        for (size_t i = 0; i < frame.size(); i++) {
            frame[i][111] = uint8_t(f);  // sequence number
        }
        // The frame number in the first two channels, so that the output's
        // record tells which frame it sent.
        frame[0][126] = uint8_t(f);
        frame[0][127] = uint8_t(f >> 8);
        size_t done = burst.send();
        if (done < frame.size()) {
            perror("sendmmsg");
        }
        figures.sent += done;
        syncSentNs.push_back(monotonicNs());
        figures.sent += syncPacket.send();
        next += period;
        timespec until{time_t(next / 1000000000), long(next % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last frame drains

    Json::Value statistics = GetE131UniverseBytesReceived();
    for (const Json::Value& row : statistics["universes"]) {
        if (row["id"].isInt() || row["id"].asString() == "E1.31 Sync") {
            figures.counted += std::stoull(row["packetsReceived"].asString());
        }
    }
    figures.rcvbufErrors = udpCounter("RcvbufErrors") - rcvbufBefore;
    stop = true;
    bridge.join();
    figures.bridgeCpuNsPerPacket = double(bridgeCpuNs) / double(std::max<uint64_t>(figures.counted, 1));
    figures.bridgeCpuShare = double(bridgeCpuNs) / (double(frames) * double(period));

    // The first frame the output sent with each frame's data, against the
    // time that frame's sync packet left.
    std::vector<bool> seen(syncSentNs.size(), false);
    for (const TestOutputRecord& record : ReadTestOutputRecords(records)) {
        size_t f = record.firstWord & 0xFFFF;
        if (record.call == TestOutputCall::SendData && f < seen.size() && !seen[f] &&
            record.monotonicNs >= syncSentNs[f]) {
            seen[f] = true;
            figures.latencyUs.push_back(double(record.monotonicNs - syncSentNs[f]) / 1000.0);
        }
    }
    return figures;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--fps" && i + 1 < argc) {
            options.fps = std::stoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::stoi(argv[++i]);
        } else {
            options.universeCounts.push_back(std::stoi(arg));
        }
    }
    if (options.universeCounts.empty()) {
        options.universeCounts = {200, 2000};
    }
    SetLogLevelComplex("warn");
    bool isolated = unshare(CLONE_NEWNET) == 0 && bringLoopbackUp();
    printf("bridge ingest: E1.31 on loopback%s, %d fps, %d s per run, one burst per frame plus a sync packet\n",
           isolated ? " (own network namespace)" : " (machine's namespace: counters shared)", options.fps,
           options.seconds);
    printf("%10s %10s %10s %8s %12s %14s %12s %12s %12s\n", "universes", "packets/s", "sent", "lost",
           "rcvbuf-drops", "cpu ns/packet", "cpu share", "sync->out p50", "p99 (us)");
    for (int universes : options.universeCounts) {
        Figures f = run(universes, options);
        printf("%10d %10.0f %10llu %8lld %12llu %14.0f %11.1f%% %12.0f %12.0f\n", universes,
               double(f.sent) / options.seconds, (unsigned long long)f.sent, (long long)(f.sent - f.counted),
               (unsigned long long)f.rcvbufErrors, f.bridgeCpuNsPerPacket, 100.0 * f.bridgeCpuShare,
               percentile(f.latencyUs, 0.5), percentile(f.latencyUs, 0.99));
    }
    return 0;
}
