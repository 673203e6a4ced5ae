// What running effects cost per output frame with 16 effects at 170,000
// channels: OverlayEffects drawing them over the channel buffer on the output
// thread, with the effects' clock moving one step a frame, for 16 effects each
// over all 170,000 channels and for 16 effects side by side that share them.
// Apart from that, what the effects thread spends reading one effect frame
// ahead (decompressing and copying it out of the file), which it does for
// every running effect once per step.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "BenchSequenceFiles.h"
#include "SequenceEffect.h"
#include "base/files.h"
#include "base/log.h"
#include "channeloutput/ChannelLimits.h"
#include "effects.h"

namespace {

constexpr uint32_t CHANNELS = 170000;
constexpr int EFFECTS = 16;
constexpr uint32_t EFFECT_FRAMES = 40;
constexpr int STEP_MS = 25;

// The effects folder: "full" covers every channel, "part" a sixteenth.
class EffectFiles {
public:
    EffectFiles() {
        SetLogLevelComplex("warn");
        std::filesystem::create_directories(media.file("effects"));
        ok = write("full", CHANNELS) && write("part", CHANNELS / EFFECTS);
    }
    bool ok = false;

private:
    bool write(const std::string& name, uint32_t channels) {
        VSEQWriter::Options options = benchfiles::defaultOptions(channels);
        options.stepTime = STEP_MS;
        return benchfiles::writeSequence(media.file("effects/" + name + ".vseq"), options, EFFECT_FRAMES,
                                         benchfiles::showFrames(EFFECT_FRAMES));
    }
    TempMediaDir media;
};

EffectFiles& files() {
    static EffectFiles instance;
    return instance;
}

void BM_OverlayEffects(benchmark::State& state) {
    const bool sideBySide = state.range(0) != 0;
    if (!files().ok) {
        state.SkipWithError("the effect files could not be written");
        return;
    }
    std::atomic<uint64_t> nowMs{0};
    Effects effects([&nowMs] { return nowMs.load(); }, [] {});
    effects.init();
    const uint32_t width = sideBySide ? CHANNELS / EFFECTS : CHANNELS;
    for (int e = 0; e < EFFECTS; e++) {
        if (effects.start(sideBySide ? "part" : "full", sideBySide ? int(e * width + 1) : 1, 1) < 0) {
            state.SkipWithError("an effect did not start");
            return;
        }
    }
    std::vector<uint8_t> buffer(VYRD_MAX_CHANNELS);
    for (auto _ : state) {
        nowMs += STEP_MS;
        if (effects.overlay(buffer.data()) != EFFECTS) {
            state.SkipWithError("not every effect was drawn");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * EFFECTS * width);
    effects.close();
}
BENCHMARK(BM_OverlayEffects)->ArgName("sideBySide")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EffectReadAheadPerFrame(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    if (!files().ok) {
        state.SkipWithError("the effect files could not be written");
        return;
    }
    const std::string name = channels == CHANNELS ? "full" : "part";
    SequenceEffect::Placement placement;
    placement.repeat = true;
    auto effect = SequenceEffect::open(1, name, getVyrMediaDir() + "/effects/" + name + ".vseq", placement);
    if (!effect) {
        state.SkipWithError("the effect did not open");
        return;
    }
    std::vector<uint8_t> buffer(VYRD_MAX_CHANNELS);
    uint64_t nowMs = 0;
    effect->draw(buffer.data(), VYRD_MAX_CHANNELS, nowMs);
    for (auto _ : state) {
        // Drawing takes the frame due, so there is room for one more.
        state.PauseTiming();
        nowMs += STEP_MS;
        effect->draw(buffer.data(), VYRD_MAX_CHANNELS, nowMs);
        state.ResumeTiming();
        if (!effect->readAhead()) {
            state.SkipWithError("no frame was read");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * channels);
}
BENCHMARK(BM_EffectReadAheadPerFrame)->ArgName("channels")->Arg(CHANNELS)->Arg(CHANNELS / EFFECTS)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
