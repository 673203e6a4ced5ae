// What pixel overlay models cost on one core: doOverlay in each state, fill
// and whole-model setData on a 1024 x 512 canvas (1.5 M channels) and on a
// 170,000-channel "Channel" model of 20 zig-zag rows, and doOverlays with
// 100 active 150-pixel models. States 2 and 3 are measured with something
// drawing underneath, where they test every byte or pixel; with nothing
// underneath they are the state-1 copy.

#include <benchmark/benchmark.h>

#include <json/json.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "channeloutput/ChannelLimits.h"
#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"

namespace {

std::string UniqueName(const std::string& name) {
    return "bench-" + name + "-" + std::to_string(getpid());
}

Json::Value CanvasConfig() {
    Json::Value config;
    config["Name"] = UniqueName("canvas");
    config["Type"] = "FB";
    config["Width"] = 1024;
    config["Height"] = 512;
    return config;
}

Json::Value ChannelConfig() {
    Json::Value config;
    config["Name"] = UniqueName("channel");
    config["Type"] = "Channel";
    config["StartChannel"] = 1;
    config["ChannelCount"] = 170000;
    config["StringCount"] = 10;  // 20 rows: 10 strings of 2 strands
    config["StrandsPerString"] = 2;
    config["StartCorner"] = "TL";
    return config;
}

// An image where about a third of the bytes and a sixth of the pixels are 0.
std::vector<uint8_t> Image(size_t bytes) {
    std::vector<uint8_t> rgb(bytes);
    for (size_t i = 0; i < bytes; i++) {
        rgb[i] = (i % 3 == 1 || (i / 3) % 6 == 0) ? 0 : static_cast<uint8_t>(i * 7 + 1);
    }
    return rgb;
}

struct Fixture {
    explicit Fixture(const Json::Value& config) : model(config), channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 5) {
        const std::vector<uint8_t> rgb = Image(model.getChannelMap().size());
        model.setData(rgb.data());
    }
    PixelOverlayModel model;
    std::vector<uint8_t> channels;
};

bool Underneath() {
    return true;
}

void DoOverlay(benchmark::State& state, const Json::Value& config) {
    SetLogLevelComplex("warn");
    Fixture f(config);
    PixelOverlayManager::INSTANCE.setUnderlayProbe(Underneath);
    f.model.setState(static_cast<PixelOverlayState>(state.range(0)));
    for (auto _ : state) {
        f.model.doOverlay(f.channels.data());
        benchmark::ClobberMemory();
    }
    PixelOverlayManager::INSTANCE.setUnderlayProbe(nullptr);
    state.SetBytesProcessed(state.iterations() * f.model.getChannelCount());
    state.SetLabel("state " + std::to_string(state.range(0)) + ", " + std::to_string(f.model.getChannelCount()) +
                   " channels");
}

void Fill(benchmark::State& state, const Json::Value& config) {
    Fixture f(config);
    int level = 0;
    for (auto _ : state) {
        f.model.fill(level & 0xFF, 0x40, 0x80);
        level++;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * f.model.getChannelCount());
}

void SetData(benchmark::State& state, const Json::Value& config) {
    Fixture f(config);
    const std::vector<uint8_t> rgb = Image(f.model.getChannelMap().size());
    for (auto _ : state) {
        f.model.setData(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * f.model.getChannelCount());
}

void BM_DoOverlayCanvas(benchmark::State& state) { DoOverlay(state, CanvasConfig()); }
void BM_DoOverlayChannelModel(benchmark::State& state) { DoOverlay(state, ChannelConfig()); }
void BM_FillCanvas(benchmark::State& state) { Fill(state, CanvasConfig()); }
void BM_FillChannelModel(benchmark::State& state) { Fill(state, ChannelConfig()); }
void BM_SetDataCanvas(benchmark::State& state) { SetData(state, CanvasConfig()); }
void BM_SetDataChannelModel(benchmark::State& state) { SetData(state, ChannelConfig()); }

// The manager laying 100 active 150-pixel models over a frame, one after
// the other along the channels.
void BM_DoOverlays100Models(benchmark::State& state) {
    SetLogLevelComplex("warn");
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    for (int i = 0; i < 100; i++) {
        Json::Value config;
        config["Name"] = UniqueName("strip" + std::to_string(i));
        config["Type"] = "Channel";
        config["StartChannel"] = 1 + i * 450;
        config["ChannelCount"] = 450;
        config["StartCorner"] = "TL";
        manager.addModel(config);
        PixelOverlayModel* model = manager.getModel(config["Name"].asString());
        model->fill(i, 2 * i, 3 * i);
        model->setState(PixelOverlayState::Enabled);
    }
    std::vector<uint8_t> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    for (auto _ : state) {
        manager.doOverlays(channels.data());
        benchmark::ClobberMemory();
    }
    manager.Cleanup();
}

BENCHMARK(BM_DoOverlayCanvas)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DoOverlayChannelModel)->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillCanvas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillChannelModel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetDataCanvas)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetDataChannelModel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DoOverlays100Models)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
