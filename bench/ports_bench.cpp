// Output port figures with 48 ports on the in-memory board:
// - how long automatic enabling and disabling take, idle (p50, p99, max);
// - the same calls from an output thread while wrk drives GET /vyrd/ports
//   at 64 connections, and how long the output thread waited in them for
//   locks held by other threads: timed where it waits (see
//   pthread_mutex_lock below), and estimated as before from the calls' excess
//   over their idle time;
// - requests per second and latency of /vyrd/ports meanwhile.
//
// Usage: ports_bench [wrk seconds]   (default 10; needs wrk and a release build)

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "BenchStats.h"
#include "OutputMonitor.h"
#include "base/json.h"
#include "base/log.h"
#include "http/webserver.h"
#include "util/FakeGPIOBackend.h"
#include "util/GPIOUtils.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int PORTS = 48;

using MutexLock = int (*)(pthread_mutex_t*);
std::atomic<MutexLock> libraryMutexLock{nullptr};
// Set on the threads whose waits are timed; the waits add up in waitedUs.
thread_local bool timingWaits = false;
thread_local double waitedUs = 0;

} // namespace

// Every std::mutex of the process locks through here: the program's
// definition comes before the C library's, which it hands on to. On a thread
// that times its waits, a lock that is free is taken at once, and a wait for
// one that is held is timed. This keeps the probe out of the code measured.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    MutexLock next = libraryMutexLock.load(std::memory_order_relaxed);
    if (!next) {
        next = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        libraryMutexLock.store(next, std::memory_order_relaxed);
    }
    if (!timingWaits) {
        return next(mutex);
    }
    if (pthread_mutex_trylock(mutex) == 0) {
        return 0;
    }
    const auto start = Clock::now();
    const int result = next(mutex);
    waitedUs += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return result;
}

namespace {

// The board: EN1..EN48 and FUSE1..FUSE48.
class Board : public PinCapabilitiesProvider {
public:
    Board() : board({{"gpiochip0", "P", names()}}), pins(EnumerateGPIODPins(board)) {}
    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        const PinCapabilities* pin = FindPin(pins, [&](const PinCapabilities& p) { return p.name == name; });
        return pin ? *pin : NoPinCapabilities::instance();
    }

private:
    static std::vector<std::string> names() {
        std::vector<std::string> lines;
        for (const char* kind : {"EN", "FUSE"}) {
            for (int i = 1; i <= PORTS; i++) {
                lines.push_back(kind + std::to_string(i));
            }
        }
        return lines;
    }
    FakeGPIOBackend board;
    std::deque<GPIODCapabilities> pins;
};

// Microseconds of automatic enables and disables, and of their waits for locks.
struct Switches {
    std::vector<double> enable, disable, waits;
};

// Times one automatic enable and one automatic disable on this thread.
void SwitchOnce(Switches& switches) {
    timingWaits = true;
    waitedUs = 0;
    auto t0 = Clock::now();
    OutputMonitor::INSTANCE.AutoEnableOutputs();
    auto t1 = Clock::now();
    switches.waits.push_back(waitedUs);
    waitedUs = 0;
    OutputMonitor::INSTANCE.AutoDisableOutputs();
    auto t2 = Clock::now();
    switches.waits.push_back(waitedUs);
    switches.enable.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    switches.disable.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
}

void Report(const char* what, const std::vector<double>& us) {
    printf("%-36s p50 %6.1f us  p99 %6.1f us  max %7.1f us  (%zu calls)\n", what, Percentile(us, 0.5),
           Percentile(us, 0.99), Percentile(us, 1.0), us.size());
}

// wrk's report of `url` over `seconds`, 4 threads and 64 connections.
std::string RunWrk(const std::string& url, int seconds) {
    int out[2];
    if (pipe(out) != 0) {
        return "";
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string duration = std::to_string(seconds) + "s";
        execl("/usr/bin/wrk", "wrk", "-t4", "-c64", ("-d" + duration).c_str(), "--latency", url.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, size_t(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    if (access("/usr/bin/wrk", X_OK) != 0) {
        fprintf(stderr, "wrk is needed: scripts/install-deps installs it\n");
        return 1;
    }
    TempMediaDir media;
    SetLogLevelComplex("warn");
    Board board;
    PinCapabilities::InitGPIO("VYRD", &board);
    for (int port = 0; port < PORTS; port++) {
        const std::string n = std::to_string(port + 1);
        Json::Value config;
        LoadJsonFromString(R"({"enablePin": ")" + std::string(port % 2 ? "!" : "") + "EN" + n +
                               R"(", "eFusePin": "FUSE)" + n + R"(", "row": 1, "col": )" + n + "}",
                           config);
        OutputMonitor::INSTANCE.AddPortConfiguration(port, config, true);
    }

    Switches idle;
    for (int i = 0; i < 20000; i++) {
        SwitchOnce(idle);
    }
    printf("%d ports on the in-memory board\n", PORTS);
    Report("automatic enable, idle", idle.enable);
    Report("automatic disable, idle", idle.disable);

    httpserver::webserver server{httpserver::create_webserver(0).max_threads(10)};
    server.register_resource("/vyrd/ports", &OutputMonitor::INSTANCE, true);
    if (!server.start()) {
        fprintf(stderr, "the HTTP server did not start\n");
        return 1;
    }
    std::atomic<bool> loaded{true};
    Switches loadedSwitches;
    // The output thread switches as often as frames could start and stop,
    // with a pause between so that it samples the server's work, not its own.
    std::thread output([&] {
        while (loaded) {
            SwitchOnce(loadedSwitches);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const std::string report =
        RunWrk("http://127.0.0.1:" + std::to_string(server.get_bound_port()) + "/vyrd/ports", seconds);
    loaded = false;
    output.join();
    server.stop();
    OutputMonitor::INSTANCE.Cleanup();
    PinCapabilities::InitGPIO("VYRD", nullptr);

    Report("automatic enable, under wrk", loadedSwitches.enable);
    Report("automatic disable, under wrk", loadedSwitches.disable);
    Report("lock waits in a call, under wrk", loadedSwitches.waits);
    std::vector<double> loadedAll = loadedSwitches.enable;
    loadedAll.insert(loadedAll.end(), loadedSwitches.disable.begin(), loadedSwitches.disable.end());
    std::vector<double> idleAll = idle.enable;
    idleAll.insert(idleAll.end(), idle.disable.begin(), idle.disable.end());
    printf("lock wait estimated (call time over the idle p50): p50 %.1f us  p99 %.1f us\n",
           std::max(0.0, Percentile(loadedAll, 0.5) - Percentile(idleAll, 0.5)),
           std::max(0.0, Percentile(loadedAll, 0.99) - Percentile(idleAll, 0.5)));
    if (report.empty()) {
        fprintf(stderr, "wrk failed\n");
        return 1;
    }
    printf("GET /vyrd/ports, 64 connections, %d s:\n%s", seconds, report.c_str());
    return 0;
}
