// Cost of a BBB48String frame, 48 strings x 1,000 RGB pixels (144,000
// bytes interleaved into the DDR frame buffer), PrepData + SendData, over a
// PRU system root whose memory is an ordinary file:
//   Changed    every frame differs, so its first 27,536 bytes are also
//              compared and copied into PRU memory;
//   Unchanged  the same frame again: compared, not copied;
//   PruCopy    the copy into PRU memory alone (the three pieces).
// The copy's share of a frame is PruCopy / Changed. Target: under 0.5 ms
// per frame (the strings need about 30 ms per frame at 800 kHz).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "PluginManager.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/BBBPru.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "support/PocketBeagleBoard.h"
#include "support/PruSysroot.h"
#include "support/TempMediaDir.h"

namespace {

constexpr int STRINGS = 48;
constexpr int PIXELS = 1000;
constexpr int CHANNELS = STRINGS * PIXELS * 3;

// The output, initialised over its own system root, media and runtime folders.
class Rig {
public:
    Rig() {
        SetLogLevelComplex("error");
        PocketBeagleBoardPins();
        char pattern[] = "/tmp/vyr-runtime-XXXXXX";
        runtime = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        Json::Value cape;
        for (int s = 0; s < STRINGS; s++) {
            cape["outputs"][s]["pin"] = s % 2 ? "P2-02" : "P1-02";
        }
        sysroot.write("opt/vyr/capes/pb/strings/BenchCape.json", SaveJsonToString(cape));
        sysroot.write("opt/vyr/src/non-gpl/BBB48String/compileWS2811x.sh", "echo bench > TavrinWS281x.out\n");
        Json::Value entry;
        entry["type"] = "BBB48String";
        entry["subType"] = "BenchCape";
        entry["startChannel"] = 1;
        entry["channelCount"] = CHANNELS;
        for (int s = 0; s < STRINGS; s++) {
            Json::Value segment;
            segment["startChannel"] = s * PIXELS * 3;
            segment["pixelCount"] = PIXELS;
            segment["colorOrder"] = "RGB";
            segment["brightness"] = 100;
            segment["gamma"] = "1.0";
            entry["outputs"][s]["portNumber"] = s;
            entry["outputs"][s]["virtualStrings"].append(segment);
        }
        auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("BBB48String", "vyr-co-BBB48String"));
        if (plugin) {
            output.reset(plugin->createChannelOutput(0, CHANNELS));
            if (output->Init(entry) == 0) {
                output.reset();
            }
        }
        channels.assign(VYRD_MAX_CHANNELS + 16, 0);
    }
    ~Rig() {
        if (output) {
            output->Close();
        }
        output.reset();
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(runtime);
    }

    std::unique_ptr<ChannelOutput> output;
    std::vector<uint8_t> channels;
    TempMediaDir media;
    PruSysroot sysroot;
    std::string runtime;
};

void BM_BBB48StringFrame(benchmark::State& state) {
    const bool changed = state.range(0) != 0;
    Rig rig;
    if (!rig.output) {
        state.SkipWithError("the output was refused");
        return;
    }
    uint8_t seed = 0;
    for (auto _ : state) {
        if (changed) {
            seed++;
            std::fill_n(rig.channels.begin(), CHANNELS, seed);
        }
        rig.output->PrepData(rig.channels.data());
        rig.output->SendData(rig.channels.data());
    }
    state.SetItemsProcessed(state.iterations() * STRINGS * PIXELS);
}
BENCHMARK(BM_BBB48StringFrame)->ArgName("changed")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_BBB48StringPruCopy(benchmark::State& state) {
    PruSysroot sysroot;
    auto pru = BBBPru::Open(1);
    if (!pru) {
        state.SkipWithError("no PRU");
        return;
    }
    for (auto _ : state) {
        pru->memcpyToPRU(pru->dataRAM + 512, pru->ddr, 7680);
        pru->memcpyToPRU(pru->otherDataRAM + 512, pru->ddr + 7624, 7680);
        pru->memcpyToPRU(pru->sharedRAM, pru->ddr + 15248, pru->sharedRAMSize);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BBB48StringPruCopy)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
