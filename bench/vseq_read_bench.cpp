// What the read-ahead thread pays per frame: getFrame plus readFrame into a
// channel buffer, reading every frame in order, for a large show of 170,000
// channels at several block sizes.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../tests/support/TempMediaDir.h"
#include "BenchSequenceFiles.h"
#include "vseq/VSEQFile.h"

namespace {

constexpr uint32_t CHANNELS = 170000;
constexpr uint32_t FRAMES = 400;
constexpr uint32_t BUFFER_SIZE = 0x800000;

// A temporary sequence file, removed when the benchmark ends.
class ShowFile {
public:
    explicit ShowFile(uint32_t blockSize) : path_(folder_.file("sequences/show.vseq")) {
        VSEQWriter::Options options = benchfiles::defaultOptions(CHANNELS);
        options.stepTime = 50;
        options.blockSize = blockSize;
        ok_ = benchfiles::writeSequence(path_, options, FRAMES, benchfiles::showFrames(FRAMES));
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    TempMediaDir folder_;
    std::string path_;
    bool ok_ = false;
};

void BM_ReadFrameInOrder(benchmark::State& state) {
    ShowFile show(uint32_t(state.range(0)));
    auto reader = show.ok() ? VSEQFile::open(show.path()) : nullptr;
    if (!reader) {
        state.SkipWithError("cannot write or open the benchmark file");
        return;
    }
    reader->prepareRead({{0, CHANNELS}}, 0);
    std::vector<uint8_t> buffer(BUFFER_SIZE);
    benchfiles::readFramesInOrder(state, *reader, buffer, BUFFER_SIZE, FRAMES);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(CHANNELS));
    state.counters["file_MB"] = double(reader->getFileSize()) / 1e6;
}

BENCHMARK(BM_ReadFrameInOrder)->ArgName("block")->Arg(1)->Arg(10)->Arg(40)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
