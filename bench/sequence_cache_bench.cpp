// Memory the sequence engine holds in frames for a show of 170,000 channels:
// a real engine plays a real file until its read-ahead (40 frames) and its
// played frames (the current one and the 20 before it) are full, and the
// growth of the process's resident memory over that time is the figure.
//
// Frame fetches wait until the baseline is taken, after the file's reader
// has been opened and has loaded its first block, so the reader's own
// buffers are not counted; the figure is the frames alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/TempMediaDir.h"
#include "BenchSequenceFiles.h"
#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/json.h"
#include "base/log.h"
#include "channeloutput/ChannelOutputSetup.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t CHANNELS = 170000;
constexpr uint32_t FILE_FRAMES = 200;
constexpr int READ_AHEAD_FRAMES = 40;
constexpr int PLAYED_FRAMES = 21;

int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t sizePages = 0;
    int64_t residentPages = 0;
    statm >> sizePages >> residentPages;
    return residentPages * sysconf(_SC_PAGESIZE);
}

// The resident size once it has stopped growing: the read-ahead thread
// fills its cache in the background.
int64_t settledResidentBytes() {
    int64_t last = residentBytes();
    for (int unchanged = 0, polls = 0; unchanged < 10 && polls < 250; polls++) {
        std::this_thread::sleep_for(20ms);
        const int64_t now = residentBytes();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
    }
    return last;
}

// Hands frames out only once the gate opens.
class GatedReader : public SequenceReader {
public:
    GatedReader(std::unique_ptr<SequenceReader> inner, std::shared_future<void> gate)
        : inner(std::move(inner)), gate(std::move(gate)) {}
    uint32_t frameCount() const override { return inner->frameCount(); }
    int stepTime() const override { return inner->stepTime(); }
    const std::vector<VSEQFile::VariableHeader>& variableHeaders() const override {
        return inner->variableHeaders();
    }
    void prepareRead(const VSEQFile::ChannelRanges& ranges, uint32_t startFrame) override {
        inner->prepareRead(ranges, startFrame);
    }
    std::unique_ptr<FrameData> getFrame(uint32_t frame) override {
        gate.wait();
        return inner->getFrame(frame);
    }

private:
    std::unique_ptr<SequenceReader> inner;
    std::shared_future<void> gate;
};

// The daemon's environment, with frame fetches held until `gate` opens.
SequenceEnvironment gatedEnvironment(std::shared_future<void> gate) {
    SequenceEnvironment environment = DaemonSequenceEnvironment();
    environment.openReader = [gate](const std::string& path) -> std::unique_ptr<SequenceReader> {
        std::unique_ptr<SequenceReader> reader = OpenVSEQReader(path);
        return reader ? std::make_unique<GatedReader>(std::move(reader), gate) : nullptr;
    };
    return environment;
}

// One output over all the channels, so that frames carry every one of them.
bool configureOutputs(const TempMediaDir& media) {
    Json::Value output;
    output["type"] = "TestOutput";
    output["enabled"] = 1;
    output["startChannel"] = 1;
    output["channelCount"] = CHANNELS;
    output["recordFile"] = "/dev/null";
    Json::Value root;
    root["channelOutputs"].append(output);
    if (!SaveJsonToFile(root, media.file("config/channeloutputs.json"))) {
        return false;
    }
    InitializeChannelOutputs();
    return true;
}

void BM_FrameCacheMemory(benchmark::State& state) {
    SetLogLevelComplex("warn");
    TempMediaDir media;
    if (!benchfiles::writeSequence(media.file("sequences/counter.vseq"), benchfiles::defaultOptions(CHANNELS),
                                   FILE_FRAMES, benchfiles::counterFrames(FILE_FRAMES)) ||
        !configureOutputs(media)) {
        state.SkipWithError("cannot set up the outputs or the sequence file");
        return;
    }
    for (auto _ : state) {
        std::promise<void> opening;
        Sequence engine(gatedEnvironment(opening.get_future().share()));
        if (engine.OpenSequenceFile("counter.vseq", 0, -1) != 1) {
            state.SkipWithError("the engine cannot open the sequence file");
            break;
        }
        // The frames are copied here; touched now, so that the buffer's
        // pages are not counted as the frames'.
        memset(engine.seqData, 0, CHANNELS);
        const int64_t before = settledResidentBytes();

        opening.set_value();
        engine.StartSequence();
        for (int played = 0; played < PLAYED_FRAMES; played++) {
            engine.ReadSequenceData(false);
        }
        const int64_t growth = settledResidentBytes() - before;

        constexpr int framesHeld = READ_AHEAD_FRAMES + PLAYED_FRAMES;
        state.counters["frames_held"] = framesHeld;
        state.counters["rss_growth_MB"] = double(growth) / 1e6;
        state.counters["per_frame_KB"] = double(growth) / framesHeld / 1e3;
        state.counters["channel_bytes_MB"] = double(framesHeld) * CHANNELS / 1e6;
        engine.CloseSequenceFile();
    }
    CloseChannelOutputs();
}
BENCHMARK(BM_FrameCacheMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
