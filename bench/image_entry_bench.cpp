// What the image entry costs for a 4000 x 3000 JPEG shown on a 256 x 128
// model: the first preparation (decode, fit and cache write), a preparation
// that finds the cache file, both on the preparation thread, and what the
// main thread pays to draw a prepared picture (the start and the tick that
// finishes the play). Targets: the draw under 50 us, the cached preparation
// at least 10 times faster than the first.

#include <benchmark/benchmark.h>

#include <Magick++.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "base/log.h"
#include "overlays/PixelOverlayManager.h"
#include "playlist/ImagePreparer.h"
#include "playlist/PlaylistEntryImage.h"

namespace {

constexpr int MODEL_WIDTH = 256;
constexpr int MODEL_HEIGHT = 128;

// A media directory holding images/photo.jpg: smooth colour with grain, so
// that the JPEG decodes like a photograph.
class BenchMedia {
public:
    BenchMedia() {
        std::filesystem::create_directories(media.file("images"));
        const int width = 4000, height = 3000;
        std::vector<uint8_t> rgb(size_t(width) * height * 3);
        uint32_t noise = 12345;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                noise = noise * 1664525u + 1013904223u;
                const int grain = int(noise >> 28) - 8;
                uint8_t* pixel = &rgb[(size_t(y) * width + x) * 3];
                pixel[0] = uint8_t(std::clamp(x * 255 / width + grain, 0, 255));
                pixel[1] = uint8_t(std::clamp(y * 255 / height + grain, 0, 255));
                pixel[2] = uint8_t(std::clamp((x + y) * 255 / (width + height) + grain, 0, 255));
            }
        }
        Magick::Image image(width, height, "RGB", Magick::CharPixel, rgb.data());
        image.quality(90);
        image.write("jpeg:" + photo());
    }
    std::string photo() const { return media.file("images/photo.jpg"); }
    std::string cache() const { return media.file("cache"); }

private:
    TempMediaDir media;
};

BenchMedia& Media() {
    static BenchMedia media;
    return media;
}

template <typename Work>
void TimeManually(benchmark::State& state, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void FirstPreparation(benchmark::State& state) {
    const ImagePreparer preparer(MODEL_WIDTH, MODEL_HEIGHT, Media().cache());
    for (auto _ : state) {
        std::filesystem::remove(preparer.CacheFileName(Media().photo()));
        TimeManually(state, [&] { benchmark::DoNotOptimize(preparer.Prepare(Media().photo())); });
    }
    if (!std::filesystem::exists(preparer.CacheFileName(Media().photo()))) {
        state.SkipWithError("no cache file was written");
    }
}

void CachedPreparation(benchmark::State& state) {
    const ImagePreparer preparer(MODEL_WIDTH, MODEL_HEIGHT, Media().cache());
    preparer.Prepare(Media().photo());
    for (auto _ : state) {
        TimeManually(state, [&] { benchmark::DoNotOptimize(preparer.Prepare(Media().photo())); });
    }
}

// Each play draws the picture the thread has ready; between plays the
// thread finds the same file and has it ready again at once. "drawn" is the
// share of plays that drew (a play that finds nothing ready draws nothing).
void Draw(benchmark::State& state) {
    Json::Value model;
    model["Name"] = "bench-image-" + std::to_string(getpid());
    model["Type"] = "FB";
    model["Width"] = MODEL_WIDTH;
    model["Height"] = MODEL_HEIGHT;
    PixelOverlayManager::INSTANCE.addModel(model);
    PixelOverlayModel* target = PixelOverlayManager::INSTANCE.getModel(model["Name"].asString());

    Json::Value config;
    config["modelName"] = model["Name"];
    config["imagePath"] = Media().photo();
    auto entry = std::make_unique<PlaylistEntryImage>(nullptr, nullptr);
    if (!target || !entry->Init(config)) {
        state.SkipWithError("the entry could not be set up");
        return;
    }
    const auto play = [&] {
        entry->StartPlaying();
        entry->Process();
    };
    const auto pictureShown = [&] {
        int r = 0, g = 0, b = 0;
        target->getPixelValue(MODEL_WIDTH / 2, MODEL_HEIGHT / 2, r, g, b);
        return (r | g | b) != 0;
    };
    // Past the first preparation, which the other two measure.
    for (int tries = 0; tries < 1000 && !pictureShown(); tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        play();
    }
    int64_t drawn = 0;
    for (auto _ : state) {
        target->clearData();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        TimeManually(state, play);
        drawn += pictureShown();
    }
    state.counters["drawn"] = double(drawn) / double(state.iterations());
    entry.reset();
    PixelOverlayManager::INSTANCE.Cleanup();
}

} // namespace

BENCHMARK(FirstPreparation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(CachedPreparation)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Draw)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

int main(int argc, char** argv) {
    Magick::InitializeMagick(nullptr);
    SetLogLevelComplex("warn");
    benchmark::Initialize(&argc, argv);
    Media();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
