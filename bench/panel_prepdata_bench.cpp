// Cost of BBBMatrix::PrepData, the per-frame work of turning channel data
// into bit planes of GPIO words: 8 outputs x 16 panels of 32 x 16 (65,536
// pixels), colour depths 8 and 12, planes grouped by depth and by row. The
// output is the real plug-in, initialised over a fixture system root (the
// PRU memory is a file) with the in-memory PocketBeagle board; the figure
// includes the copy of each prepared frame into the PRU's frame buffer.
// Target: under 2 ms per frame on one core.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "../tests/support/PocketBeagleBoard.h"
#include "../tests/support/PruSysroot.h"
#include "../tests/support/TempMediaDir.h"
#include "PluginManager.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "util/BBBUtils.h"
#include "util/GPIOBackend.h"
#include "util/GPIOUtils.h"

namespace {

constexpr int OUTPUTS = 8;
constexpr int CHAIN = 16;
constexpr int PIXELS = OUTPUTS * CHAIN * 32 * 16;

Json::Value Pins() {
    Json::Value pins;
    pins["longName"] = "Bench cape";
    pins["timing"] = 2;
    pins["pru"] = 1;
    pins["controls"]["gpio"] = 3;
    const char* controls[][2] = {{"latch", "P2-01"}, {"oe", "P2-03"}, {"clock", "P2-05"},
                                 {"sel0", "P2-07"},  {"sel1", "P2-09"}, {"sel2", "P2-11"}};
    for (const auto& [name, pin] : controls) {
        pins["controls"][name]["type"] = "gpio";
        pins["controls"][name]["pin"] = pin;
    }
    // Outputs share pins: what PrepData costs does not depend on which.
    const char* data[6] = {"P2-02", "P2-04", "P2-06", "P2-08", "P2-20", "P2-24"};
    const char* keys[6] = {"r1", "g1", "b1", "r2", "g2", "b2"};
    for (int o = 0; o < OUTPUTS; o++) {
        Json::Value output;
        for (int k = 0; k < 6; k++) {
            output["pins"][keys[k]] = data[(k + o) % 6];
        }
        pins["outputs"].append(output);
    }
    return pins;
}

Json::Value Entry(int depth, bool byRow) {
    Json::Value entry;
    entry["type"] = "LEDPanelMatrix";
    entry["subType"] = "BBBMatrix";
    entry["startChannel"] = 1;
    entry["panelColorDepth"] = depth;
    entry["panelOutputOrder"] = byRow;
    for (int o = 0; o < OUTPUTS; o++) {
        for (int c = 0; c < CHAIN; c++) {
            Json::Value panel;
            panel["outputNumber"] = o;
            panel["panelNumber"] = c;
            panel["xOffset"] = c * 32;
            panel["yOffset"] = o * 16;
            entry["panels"].append(panel);
        }
    }
    return entry;
}

void BM_MatrixPrepData(benchmark::State& state) {
    SetLogLevelComplex("warn");
    PocketBeagleBoardPins();
    TempMediaDir media;
    PruSysroot sysroot(0x400000);
    sysroot.write("opt/vyr/capes/pb/panels/Trellimor.json", SaveJsonToString(Pins()));
    const std::string runtime = media.file("run");
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
        PluginManager::INSTANCE.findPlugin("matrix-BBBMatrix", "vyr-co-matrix-BBBMatrix"));
    std::unique_ptr<ChannelOutput> output(plugin ? plugin->createChannelOutput(0, 0) : nullptr);
    if (!output || output->Init(Entry(int(state.range(0)), state.range(1) != 0)) == 0) {
        state.SkipWithError("the BBBMatrix output did not initialise");
        return;
    }
    std::vector<unsigned char> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    for (int c = 0; c < PIXELS * 3; c++) {
        channels[c] = static_cast<unsigned char>(c * 37);
    }
    for (auto _ : state) {
        output->PrepData(channels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
    state.SetLabel(std::string("depth ") + std::to_string(state.range(0)) + (state.range(1) ? ", by row" : ", by depth"));
    output->Close();
    unsetenv("XDG_RUNTIME_DIR");
}

BENCHMARK(BM_MatrixPrepData)
    ->ArgsProduct({{8, 12}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
