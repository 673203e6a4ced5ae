// Cost of PixelString::prepareOutput, the per-frame work of a string
// output: 48 ports of 1,000 RGB or 1,600 RGBW pixels, each port one
// contiguous segment or ten segments at scattered start channels, with the
// identity table (brightness 100, gamma 1) or another (80 %, gamma 2.2).
// One iteration prepares all 48 ports; p50 and p99 of the iterations are
// reported as counters (microseconds). Also the cost of Init for 48 ports.
// Targets, on one core (run under taskset): 48 x 1,000 RGB p50 under
// 100 us and p99 under 150 us; 48 x 1,600 RGBW p50 under 150 us.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/PixelString.h"

namespace {

constexpr int PORTS = 48;
constexpr int SCATTERED_SEGMENTS = 10;

struct Shape {
    int pixels;
    bool rgbw;
    bool scattered;
    bool identity;
};

Shape ShapeOf(const benchmark::State& state) {
    return {state.range(0) ? 1600 : 1000, state.range(0) != 0, state.range(1) != 0, state.range(2) == 0};
}

Json::Value Segment(const Shape& shape, int start, int pixels) {
    Json::Value s;
    s["startChannel"] = start;
    s["pixelCount"] = pixels;
    s["colorOrder"] = shape.rgbw ? "GRBW" : "GRB";
    s["brightness"] = shape.identity ? 100 : 80;
    s["gamma"] = shape.identity ? "1.0" : "2.2";
    return s;
}

std::vector<Json::Value> PortConfigs(const Shape& shape) {
    const int channelsPerNode = shape.rgbw ? 4 : 3;
    std::mt19937 random(48);
    std::uniform_int_distribution<int> anywhere(0, int(VYRD_MAX_CHANNELS) / channelsPerNode - 2000);
    std::vector<Json::Value> configs;
    for (int p = 0; p < PORTS; p++) {
        Json::Value config;
        config["portNumber"] = p;
        if (shape.scattered) {
            for (int s = 0; s < SCATTERED_SEGMENTS; s++) {
                config["virtualStrings"].append(
                    Segment(shape, anywhere(random) * channelsPerNode, shape.pixels / SCATTERED_SEGMENTS));
            }
        } else {
            config["virtualStrings"].append(Segment(shape, p * shape.pixels * channelsPerNode, shape.pixels));
        }
        configs.push_back(config);
    }
    return configs;
}

std::vector<std::unique_ptr<PixelString>> MakePorts(const std::vector<Json::Value>& configs) {
    std::vector<std::unique_ptr<PixelString>> ports;
    for (const Json::Value& config : configs) {
        ports.push_back(std::make_unique<PixelString>(false));
        ports.back()->Init(config);
    }
    return ports;
}

std::string Label(const Shape& shape) {
    return std::to_string(PORTS) + " x " + std::to_string(shape.pixels) + (shape.rgbw ? " RGBW" : " RGB") +
           (shape.scattered ? ", scattered" : ", contiguous") + (shape.identity ? ", identity" : ", 80% gamma 2.2");
}

void BM_PrepareOutput(benchmark::State& state) {
    SetLogLevelComplex("warn");
    const Shape shape = ShapeOf(state);
    auto ports = MakePorts(PortConfigs(shape));
    std::vector<uint8_t> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES);
    std::mt19937 random(1);
    std::generate(channels.begin(), channels.end() - VYRD_SPARE_BYTES, [&] { return uint8_t(random()); });

    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (auto& port : ports) {
            benchmark::DoNotOptimize(port->prepareOutput(channels.data()));
        }
        benchmark::ClobberMemory();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        samples.push_back(took.count() * 1e6);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    state.SetBytesProcessed(state.iterations() * int64_t(PORTS) * ports[0]->outputChannels);
    state.SetLabel(Label(shape));
}

void BM_Init(benchmark::State& state) {
    SetLogLevelComplex("warn");
    const Shape shape = ShapeOf(state);
    const std::vector<Json::Value> configs = PortConfigs(shape);
    for (auto _ : state) {
        benchmark::DoNotOptimize(MakePorts(configs));
    }
    state.SetLabel(Label(shape));
}

// {RGB 1,000 | RGBW 1,600} x {contiguous | scattered} x {identity | other table}
BENCHMARK(BM_PrepareOutput)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Init)->ArgsProduct({{0, 1}, {0, 1}, {1}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
