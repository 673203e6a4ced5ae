// Cost of one frame's fan-out (PrepareChannelData + SendChannelData) over
// 170,000 channels split evenly across 1, 16 and 128 outputs. The outputs are
// the TestOutput plug-in recording into /dev/null: each call reads all of the
// output's channels (a checksum) and makes one write, so the figure is an
// upper bound of what the registry itself adds.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "channeloutput/ChannelLimits.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelOutputSetup.h"

namespace {

constexpr int TOTAL_CHANNELS = 170000;

void writeOutputs(const TempMediaDir& media, int outputs) {
    Json::Value root;
    root["channelOutputs"] = Json::Value(Json::arrayValue);
    int per = TOTAL_CHANNELS / outputs;
    for (int i = 0; i < outputs; ++i) {
        Json::Value entry;
        entry["type"] = "TestOutput";
        entry["enabled"] = 1;
        entry["startChannel"] = i * per + 1;
        entry["channelCount"] = i == outputs - 1 ? TOTAL_CHANNELS - i * per : per;
        entry["recordFile"] = "/dev/null";
        root["channelOutputs"].append(entry);
    }
    SaveJsonToFile(root, media.file("config/channeloutputs.json"));
}

void BM_FrameFanOut(benchmark::State& state) {
    SetLogLevelComplex("warn");
    TempMediaDir media;
    writeOutputs(media, (int)state.range(0));
    InitializeChannelOutputs();
    std::vector<char> buffer(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 1);
    for (auto _ : state) {
        PrepareChannelData(buffer.data());
        SendChannelData(buffer.data());
        benchmark::ClobberMemory();
    }
    CloseChannelOutputs();
    state.SetItemsProcessed(state.iterations() * TOTAL_CHANNELS);
}
BENCHMARK(BM_FrameFanOut)->ArgName("outputs")->Arg(1)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
