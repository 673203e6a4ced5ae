// How long a thread that walks the outputs at 40 frames a second, as the
// channel output thread does, is held up while the main thread reloads a
// configuration file of 64 outputs again and again. The walker never waits
// for the registry, so its longest frame should stay near its usual one.
//
// The reloads run back to back, so nearly every frame of the reload phase
// overlaps one.
//
// Usage: reload_pause [reloads]   (default 1000)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "Sequence.h"
#include "base/FileMonitor.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelOutputSetup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int OUTPUTS = 64;
constexpr int CHANNELS_PER_OUTPUT = 512;
constexpr auto FRAME_TIME = std::chrono::microseconds(25000);

void writeOutputs(const std::string& path) {
    Json::Value root;
    root["channelOutputs"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < OUTPUTS; ++i) {
        Json::Value entry;
        entry["type"] = "TestOutput";
        entry["enabled"] = 1;
        entry["startChannel"] = i * CHANNELS_PER_OUTPUT + 1;
        entry["channelCount"] = CHANNELS_PER_OUTPUT;
        entry["recordFile"] = "/dev/null";
        root["channelOutputs"].append(entry);
    }
    SaveJsonToFile(root, path);
}

double us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
    std::vector<double> walkUs;     // duration of each frame's walk
    std::vector<double> lateUs;     // how late each frame started
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (values.size() - 1)))];
}

} // namespace

int main(int argc, char** argv) {
    int reloads = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    SetLogLevelComplex("warn");
    TempMediaDir media;
    std::string path = media.file("config/channeloutputs.json");
    writeOutputs(path);
    InitializeChannelOutputs();

    std::vector<char> buffer(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 1);
    std::atomic<bool> reloading{false};
    std::atomic<bool> stop{false};
    Figures quiet;
    Figures duringReload;
    std::thread walker([&] {
        auto next = Clock::now();
        while (!stop) {
            std::this_thread::sleep_until(next);
            auto start = Clock::now();
            PrepareChannelData(buffer.data());
            SendChannelData(buffer.data());
            auto end = Clock::now();
            Figures& figures = reloading ? duringReload : quiet;
            figures.walkUs.push_back(us(end - start));
            figures.lateUs.push_back(us(start - next));
            next += FRAME_TIME;
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> reloadUs;
    reloading = true;
    for (int i = 0; i < reloads; ++i) {
        writeOutputs(path);
        auto start = Clock::now();
        FileMonitor::INSTANCE.TriggerFileChanged(path);
        reloadUs.push_back(us(Clock::now() - start));
    }
    reloading = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    walker.join();
    CloseChannelOutputs();

    printf("%d reloads of %d outputs (%d channels each) while a walker runs at 40 fps\n", reloads, OUTPUTS,
           CHANNELS_PER_OUTPUT);
    printf("reload time:           median %8.0f us, max %8.0f us\n", percentile(reloadUs, 0.5),
           percentile(reloadUs, 1.0));
    const std::pair<const char*, const Figures*> phases[] = {{"quiet", &quiet}, {"during reloads", &duringReload}};
    for (const auto& [label, figures] : phases) {
        printf("%-15s frame walk median %7.1f us, max %7.1f us; frame start late median %7.1f us, max %7.1f us"
               " (%zu frames)\n",
               label, percentile(figures->walkUs, 0.5), percentile(figures->walkUs, 1.0),
               percentile(figures->lateUs, 0.5), percentile(figures->lateUs, 1.0), figures->walkUs.size());
    }
    return 0;
}
