// Figures of the status display program:
//   - a full redraw per controller command set: transfers and bytes on the
//     I2C bus and their time on the bus at 100 and 400 kHz;
//   - CPU time to draw and flush the home page;
//   - CPU time and wake-ups of the loop over an idle period, with and
//     without an input read on every pass.
//
//   oled_figures [idle seconds, default 60]

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "oled/FixedStatus.h"
#include "oled/I2CRoutines.h"
#include "oled/OLEDPages.h"
#include "oled/SSD1306_OLED.h"
#include "oled/VyrOLEDUtils.h"
#include "oled/VyrStatusOLEDPage.h"
#include "util/FakeGPIOBackend.h"

namespace {

// A bus that takes every transfer and counts it.
class CountingBus : public I2CSystem {
public:
    int open(const char*, int) override { return dup(1); }
    int fstat(int, struct stat* st) override { return 0; }
    int ioctl(int, unsigned long, unsigned long) override { return 0; }
    ssize_t read(int, void*, size_t) override { return -1; }
    ssize_t write(int, const void*, size_t size) override {
        transfers++;
        bytes += size;
        return static_cast<ssize_t>(size);
    }
    int close(int fd) override { return ::close(fd); }
    long transfers = 0;
    long bytes = 0;
};

// Counts the loop's waits, its wake-ups.
class CountingClock : public LoopClock {
public:
    uint64_t now() override { return LoopClock::system().now(); }
    int wait(std::vector<pollfd>& fds, int timeoutMs) override {
        wakeUps++;
        return LoopClock::system().wait(fds, timeoutMs);
    }
    long wakeUps = 0;
};

double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bits on the wire: per transfer a start, the address byte with its
// acknowledge and a stop; per byte 8 bits and an acknowledge.
double BusMilliseconds(long transfers, long bytes, double hertz) {
    return (transfers * (1 + 9 + 1) + bytes * 9) / hertz * 1000.0;
}

void Redraws(CountingBus& bus) {
    printf("Full redraw per command set (display type: panel)\n");
    printf("  %-28s %9s %7s %12s %12s\n", "", "transfers", "bytes", "100 kHz ms", "400 kHz ms");
    const struct {
        int type;
        const char* what;
    } types[] = {{1, "1: set 0, 128x64"}, {3, "3: set 0, 128x32"}, {5, "5: set 1, 128x64"}, {9, "9: set 2, 128x128"}};
    for (const auto& t : types) {
        OLEDPage::InitializeDisplay(t.type);
        long transfers = bus.transfers, bytes = bus.bytes;
        Display();
        transfers = bus.transfers - transfers;
        bytes = bus.bytes - bytes;
        printf("  %-28s %9ld %7ld %12.2f %12.2f\n", t.what, transfers, bytes, BusMilliseconds(transfers, bytes, 100e3),
               BusMilliseconds(transfers, bytes, 400e3));
    }
}

void HomePage() {
    const int rounds = 2000;
    for (int type : {1, 9}) {
        OLEDPage::InitializeDisplay(type);
        VyrStatusOLEDPage home(std::make_unique<FixedStatus>());
        double start = ThreadCpuSeconds();
        for (int i = 0; i < rounds; i++) {
            home.display();
        }
        printf("Home page draw and flush, type %d: %.1f us CPU per refresh (%d refreshes)\n", type,
               (ThreadCpuSeconds() - start) / rounds * 1e6, rounds);
    }
}

void Idle(int seconds, bool polled) {
    std::string media = std::filesystem::temp_directory_path() / ("vyr-oled-figures-" + std::to_string(getpid()));
    std::filesystem::create_directories(media + "/tmp");
    std::filesystem::create_directories(media + "/sys/bus/iio/devices/iio:device0");
    std::ofstream(media + "/sys/bus/iio/devices/iio:device0/in_voltage0_raw") << "4000\n";
    if (polled) {
        std::ofstream(media + "/tmp/cape-inputs.json")
            << R"({"inputs": [{"pin": "AIN0", "mode": "ain", "input": 0, "actions": [{"action": "Down", "minValue": 0, "maxValue": 100}]}]})";
    }
    setenv("VYR_MEDIA_DIR", media.c_str(), 1);
    setenv("VYR_SYSROOT", media.c_str(), 1);
    OLEDPage::InitializeDisplay(1);
    FakeGPIOBackend board{{}};
    const std::string block = "vyroled-figures-" + std::to_string(getpid());
    {
        VyrOLEDUtils program(1, board, block);
        program.useHomePage(std::make_unique<VyrStatusOLEDPage>(std::make_unique<FixedStatus>()));
        CountingClock clock;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        double start = ThreadCpuSeconds();
        program.run(clock, [&] { return std::chrono::steady_clock::now() < end; });
        double cpu = ThreadCpuSeconds() - start;
        printf("Idle %d s, %s: %ld wake-ups (%.1f/s), %.3f s CPU (%.3f%%)\n", seconds,
               polled ? "an analog input read every pass" : "no input read every pass", clock.wakeUps,
               clock.wakeUps / static_cast<double>(seconds), cpu, cpu / seconds * 100);
    }
    shm_unlink(("/" + block).c_str());
    std::filesystem::remove_all(media);
}

} // namespace

int main(int argc, char** argv) {
    int idleSeconds = argc > 1 ? atoi(argv[1]) : 60;
    CountingBus bus;
    I2C_DEV_2.system = &bus;
    Redraws(bus);
    HomePage();
    Idle(idleSeconds, false);
    Idle(idleSeconds, true);
    return 0;
}
