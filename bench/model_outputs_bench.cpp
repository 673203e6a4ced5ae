// Cost of a frame of the outputs that draw into overlay models, each on a
// framebuffer model whose screen is a file of a fixture system root:
// FBMatrix at 128 x 64 (PrepData copies the rows, SendData hands them to
// the model, which writes the 32-bit screen), and VirtualDisplay with 1,000
// lights of pixel size 4 (11 model pixels each) on a 256 x 160 display.
// The screens are files in /dev/shm.
// Figures: microseconds per frame.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/support/FrameBufferSysroot.h"
#include "../tests/support/TempMediaDir.h"
#include "PluginManager.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "overlays/PixelOverlayManager.h"

namespace {

constexpr int LIGHTS = 1000;
// In memory, so that the figures hold the output's work and not the disk's,
// as writing a real framebuffer does.
const char* const SCREEN_FOLDER = "/dev/shm";

std::vector<unsigned char> Channels() {
    std::vector<unsigned char> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    for (size_t c = 0; c < VYRD_MAX_CHANNELS; c++) {
        channels[c] = static_cast<unsigned char>(c * 37);
    }
    return channels;
}

// An output of `type` in the legacy form, on a 32-bit screen of its own.
class FrameBench {
public:
    FrameBench(const std::string& type, int width, int height) : type(type), root(SCREEN_FOLDER) {
        SetLogLevelComplex("warn");
        PixelOverlayManager::INSTANCE.autoCreateModels = false;
        const std::string device = type + std::to_string(getpid());
        root.addScreen(device, {width, height, 32, 0});
        entry["type"] = type;
        entry["width"] = width;
        entry["height"] = height;
        entry["device"] = device;
    }

    // PrepData and SendData of the output made from `entry`, once per iteration.
    void run(benchmark::State& state) {
        auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin(type, "vyr-co-" + type));
        std::unique_ptr<ChannelOutput> output(plugin ? plugin->createChannelOutput(0, 0) : nullptr);
        if (!output || output->Init(entry) == 0) {
            state.SkipWithError(("the " + type + " output did not initialise").c_str());
            return;
        }
        std::vector<unsigned char> channels = Channels();
        for (auto _ : state) {
            output->PrepData(channels.data());
            output->SendData(channels.data());
            benchmark::ClobberMemory();
        }
        output->Close();
        PixelOverlayManager::INSTANCE.Cleanup();
    }

    const std::string type;
    TempMediaDir media;
    FrameBufferSysroot root;
    Json::Value entry;
};

void BM_FBMatrixFrame(benchmark::State& state) { FrameBench("FBMatrix", 128, 64).run(state); }

void BM_VirtualDisplayFrame(benchmark::State& state) {
    FrameBench bench("VirtualDisplay", 256, 160);
    std::string layout;
    for (int i = 0; i < LIGHTS; i++) {
        layout += std::to_string(4 + (i % 40) * 6) + "," + std::to_string(4 + (i / 40) * 6) + "," +
                  std::to_string(1 + 3 * i) + ",3," + std::to_string(i % 6) + ",#000000\n";
    }
    bench.media.write("config/lights.txt", layout);
    bench.entry["channelCount"] = 3 * LIGHTS;
    bench.entry["pixelSize"] = 4;
    bench.entry["layoutFile"] = "lights.txt";
    bench.run(state);
}

BENCHMARK(BM_FBMatrixFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VirtualDisplayFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
