// Cost of a BBShiftPanel frame: 8 outputs x 8 panels of 64 x 32 at 1/16
// scan, depth 12 (131,072 pixels), from the channel buffer to the bit planes
// in the frame buffer, with 0 (the output thread alone), 1, 4 and 16 workers
// beside the output thread; and the bit slicing alone against a naive
// per-bit reference. Targets: under 1 ms per frame with 16 workers, under
// 4 ms on the output thread alone, slicing at least 8x the reference.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "channeloutput/FrameTaskPool.h"
#include "channeloutput/PanelConfig.h"
#include "channeloutput/PanelMatrix.h"
#include "channeloutput/PanelPixelMaps.h"
#include "non-gpl/BBShiftPanel/ShiftPanelFrames.h"

namespace {

constexpr int OUTPUTS = 8;
constexpr int CHAIN = 8;
constexpr int PANEL_WIDTH = 64;
constexpr int PANEL_HEIGHT = 32;
constexpr int DEPTH = 12;
constexpr int PIXELS = OUTPUTS * CHAIN * PANEL_WIDTH * PANEL_HEIGHT;

std::unique_ptr<ShiftPanelFrames> BenchFrames(bool pwm) {
    PanelMatrix layout(PANEL_WIDTH, PANEL_HEIGHT, 0);
    for (int o = 0; o < OUTPUTS; o++) {
        for (int c = 0; c < CHAIN; c++) {
            layout.AddPanel(o, c, 'N', c * PANEL_WIDTH, o * PANEL_HEIGHT, kColorOrderRGB);
        }
    }
    ShiftPanelGeometry geometry{PANEL_WIDTH, PANEL_HEIGHT, PANEL_HEIGHT / 2, "", CHAIN, pwm ? 16 : DEPTH, pwm, false};
    std::string error;
    return ShiftPanelFrames::Create(geometry, layout, {0, 1, 2, 3, 4, 5, 6, 7}, size_t(PIXELS) * 3,
                                    PanelGammaCurve(2.2f, DEPTH), error);
}

void BM_ShiftPanelFrame(benchmark::State& state) {
    const bool pwm = state.range(1) != 0;
    auto frames = BenchFrames(pwm);
    if (!frames) {
        state.SkipWithError("the panel geometry was refused");
        return;
    }
    std::vector<unsigned char> channels(size_t(PIXELS) * 3);
    std::mt19937 random(1);
    for (unsigned char& c : channels) {
        c = static_cast<unsigned char>(random());
    }
    std::vector<uint8_t> frame(frames->frameBytes());
    FrameTaskPool pool;
    pool.start(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        frames->prepare(channels.data(), frame.data(), pool);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * PIXELS);
    state.SetLabel(std::to_string(state.range(0)) + " workers, " + (pwm ? "PWM" : "planes"));
}
BENCHMARK(BM_ShiftPanelFrame)
    ->ArgsProduct({{0, 1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One scan row's values: a 64 x 8 chain of columns, 48 values each.
constexpr uint32_t COLUMNS = PANEL_WIDTH * CHAIN;

void NaiveSlice(const uint16_t* pixels, uint32_t columns, uint32_t depth, uint8_t* const planes[16]) {
    for (uint32_t x = 0; x < columns; x++) {
        for (uint32_t k = 0; k < 6; k++) {
            for (uint32_t b = 0; b < depth; b++) {
                uint8_t byte = 0;
                for (uint32_t lane = 0; lane < 8; lane++) {
                    byte |= static_cast<uint8_t>(((pixels[x * 48 + k * 8 + lane] >> b) & 1) << lane);
                }
                planes[b][x * 6 + k] = byte;
            }
        }
    }
}

struct SliceInput {
    std::vector<uint16_t> pixels = std::vector<uint16_t>(COLUMNS * 48);
    std::vector<std::vector<uint8_t>> planes = std::vector<std::vector<uint8_t>>(16, std::vector<uint8_t>(COLUMNS * 6));
    uint8_t* pointers[16];
    SliceInput() {
        std::mt19937 random(2);
        for (uint16_t& v : pixels) {
            v = static_cast<uint16_t>(random() & 0xFFF);
        }
        for (int b = 0; b < 16; b++) {
            pointers[b] = planes[b].data();
        }
    }
};

void BM_SliceRow(benchmark::State& state) {
    SliceInput in;
    SliceInput reference;
    MapPixelsByDepth16(in.pixels.data(), 0, COLUMNS * 48, DEPTH, in.pointers);
    NaiveSlice(in.pixels.data(), COLUMNS, DEPTH, reference.pointers);
    if (in.planes != reference.planes) {
        state.SkipWithError("the slicing differs from the reference");
        return;
    }
    for (auto _ : state) {
        if (state.range(0)) {
            NaiveSlice(in.pixels.data(), COLUMNS, DEPTH, in.pointers);
        } else {
            MapPixelsByDepth16(in.pixels.data(), 0, COLUMNS * 48, DEPTH, in.pointers);
        }
        benchmark::ClobberMemory();
    }
    // Pixels: a column holds two (upper and lower) on each of 8 lanes.
    state.SetItemsProcessed(state.iterations() * COLUMNS * 16);
    state.SetLabel(state.range(0) ? "naive per-bit reference" : "transpose");
}
BENCHMARK(BM_SliceRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
