// What received bridge data costs the engine per frame when 1,000 universes
// of 512 channels arrive: the 1,000 SetBridgeData calls that store a frame
// of them, and ProcessSequenceData merging them over the channel buffer
// (with no bridge data for comparison). No outputs are configured, so the
// figures are the engine's own work, not the outputs'.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/log.h"
#include "channeloutput/ChannelOutputSetup.h"

namespace {

constexpr int UNIVERSES = 1000;
constexpr int UNIVERSE_CHANNELS = 512;
constexpr uint64_t NOW_MS = 1000000;
constexpr uint8_t BRIDGE_VALUE = 0x5A;
constexpr uint64_t EXPIRE_MS = NOW_MS + 60000;  // live throughout the run

// An engine with no outputs, whose clock stands still at NOW_MS.
class BridgeEngine {
public:
    BridgeEngine() {
        SetLogLevelComplex("warn");
        InitializeChannelOutputs();
        SequenceEnvironment environment = DaemonSequenceEnvironment();
        environment.nowMs = [] { return NOW_MS; };
        engine = std::make_unique<Sequence>(std::move(environment));
    }
    ~BridgeEngine() {
        engine.reset();
        CloseChannelOutputs();
    }

    // One frame of data from `universes` universes, one after the other.
    void receive(int universes) {
        for (int u = 0; u < universes; u++) {
            engine->SetBridgeData(universe.data(), u * UNIVERSE_CHANNELS, UNIVERSE_CHANNELS, EXPIRE_MS);
        }
    }

    Sequence& sequence() { return *engine; }

private:
    TempMediaDir media;
    std::vector<uint8_t> universe = std::vector<uint8_t>(UNIVERSE_CHANNELS, BRIDGE_VALUE);
    std::unique_ptr<Sequence> engine;
};

void BM_SetBridgeDataPerFrame(benchmark::State& state) {
    BridgeEngine bridge;
    for (auto _ : state) {
        bridge.receive(UNIVERSES);
    }
    state.SetItemsProcessed(state.iterations() * UNIVERSES);
    state.SetBytesProcessed(state.iterations() * UNIVERSES * UNIVERSE_CHANNELS);
}
BENCHMARK(BM_SetBridgeDataPerFrame)->Unit(benchmark::kMicrosecond);

void BM_ProcessSequenceData(benchmark::State& state) {
    const auto universes = int(state.range(0));
    BridgeEngine bridge;
    bridge.receive(universes);
    for (auto _ : state) {
        bridge.sequence().ProcessSequenceData(0);
        benchmark::ClobberMemory();
    }
    const uint8_t* lastChannel = bridge.sequence().seqData + universes * UNIVERSE_CHANNELS - 1;
    if (universes > 0 && *lastChannel != BRIDGE_VALUE) {
        state.SkipWithError("the bridge data did not reach the channel buffer");
    }
    state.SetBytesProcessed(state.iterations() * universes * UNIVERSE_CHANNELS);
}
BENCHMARK(BM_ProcessSequenceData)->ArgName("universes")->Arg(0)->Arg(UNIVERSES)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
