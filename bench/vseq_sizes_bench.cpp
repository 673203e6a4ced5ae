// How reading scales with the size of a show, from one universe to the
// whole channel buffer: getFrame plus readFrame per frame, read in order as
// the read-ahead thread reads them, and how fast whole blocks decompress.
// The files use the writer's default block size and compression and hold
// the counter pattern, or show-like content where noted; each is written
// once per run, on first use.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "BenchSequenceFiles.h"
#include "channeloutput/ChannelLimits.h"
#include "vseq/VSEQFile.h"

namespace {

constexpr uint32_t FRAMES = 50;  // five blocks at the default block size

enum class Content { Counter, Show };

// The benchmark files, kept in one temporary folder until the program ends.
class BenchFiles {
public:
    // The path of the file with `channels` channels; empty when it cannot
    // be written.
    const std::string& path(Content content, uint32_t channels) {
        const std::pair key(content, channels);
        auto known = paths_.find(key);
        if (known != paths_.end()) {
            return known->second;
        }
        const bool counter = content == Content::Counter;
        std::string file = folder_.file("sequences/" + std::string(counter ? "counter" : "show") + "-" +
                                        std::to_string(channels) + ".vseq");
        auto fill = counter ? benchfiles::counterFrames(FRAMES) : benchfiles::showFrames(FRAMES);
        if (!benchfiles::writeSequence(file, benchfiles::defaultOptions(channels), FRAMES, fill)) {
            file.clear();
        }
        return paths_.emplace(key, file).first->second;
    }

private:
    TempMediaDir folder_;
    std::map<std::pair<Content, uint32_t>, std::string> paths_;
};

// A reader of the file; null, with the benchmark skipped, when there is none.
std::unique_ptr<VSEQFile> openBenchFile(benchmark::State& state, Content content, uint32_t channels) {
    static BenchFiles files;
    const std::string& path = files.path(content, channels);
    std::unique_ptr<VSEQFile> reader = path.empty() ? nullptr : VSEQFile::open(path);
    if (!reader) {
        state.SkipWithError("cannot write or open the benchmark file");
    }
    return reader;
}

void BM_ReadFrameInOrder(benchmark::State& state) {
    const auto channels = uint32_t(state.range(0));
    auto reader = openBenchFile(state, Content::Counter, channels);
    if (!reader) {
        return;
    }
    reader->prepareRead({}, 0);
    std::vector<uint8_t> buffer(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES);
    benchfiles::readFramesInOrder(state, *reader, buffer, VYRD_MAX_CHANNELS, FRAMES);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(channels));
}

// Every read lands in a block other than the cached one, so each is a whole
// block's decompression. Frames carry a single channel, so that copying
// them out adds next to nothing. The counter pattern shrinks some
// thousandfold, far more than a real show, so decompression is also
// measured on show-like content at the size of a large show.
void BM_DecompressBlock(benchmark::State& state, Content content) {
    const auto channels = uint32_t(state.range(0));
    auto reader = openBenchFile(state, content, channels);
    if (!reader) {
        return;
    }
    reader->prepareRead({{0, 1}}, 0);
    const uint32_t blockSize = reader->getBlockSize();
    uint32_t block = 1;
    for (auto _ : state) {
        std::unique_ptr<VSEQFile::FrameData> frame(reader->getFrame(block * blockSize));
        if (!frame) {
            state.SkipWithError("a block could not be read");
            break;
        }
        benchmark::DoNotOptimize(frame.get());
        block = (block + 1) % reader->getBlockCount();
    }
    const int64_t blockBytes = int64_t(blockSize) * channels;
    state.SetBytesProcessed(state.iterations() * blockBytes);
    state.counters["compression_ratio"] = double(blockBytes) * reader->getBlockCount() / double(reader->getFileSize());
}

void channelCounts(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("channels")->Arg(512)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);
    benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ReadFrameInOrder)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_DecompressBlock, counter, Content::Counter)->Apply(channelCounts);
BENCHMARK_CAPTURE(BM_DecompressBlock, show, Content::Show)
    ->ArgName("channels")
    ->Arg(170000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
