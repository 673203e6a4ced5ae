#pragma once

// Sequence files for the benchmark programs, written with the daemon's own
// writer so that they are exactly what the engine reads in a show.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vseq/VSEQFile.h"
#include "vseq/VSEQPatterns.h"
#include "vseq/VSEQWriter.h"

namespace benchfiles {

using FrameFiller = std::function<void(uint32_t frame, std::span<uint8_t> channels)>;

// Writes `frames` frames, each made by `fill`, to a new file at `path`.
// False when the writer fails; it logs why.
inline bool writeSequence(const std::string& path, const VSEQWriter::Options& options, uint32_t frames,
                          const FrameFiller& fill) {
    auto writer = VSEQWriter::create(path, options);
    if (!writer) {
        return false;
    }
    std::vector<uint8_t> channels(options.channelCount);
    for (uint32_t f = 0; f < frames; f++) {
        fill(f, channels);
        if (!writer->addFrame(channels)) {
            return false;
        }
    }
    return writer->finish();
}

// The counter pattern that the vseq tool and the tests use.
inline FrameFiller counterFrames(uint32_t frameCount) {
    return [frameCount](uint32_t frame, std::span<uint8_t> channels) {
        vseq::fillPatternFrame(vseq::Pattern{}, frame, frameCount, channels);
    };
}

// The counter pattern with every seventh channel moving at a pace of its
// own, so that zstd has real work to do, as it has with a real show.
inline FrameFiller showFrames(uint32_t frameCount) {
    return [frameCount](uint32_t frame, std::span<uint8_t> channels) {
        vseq::fillPatternFrame(vseq::Pattern{}, frame, frameCount, channels);
        for (uint32_t c = 0; c < channels.size(); c += 7) {
            channels[c] = uint8_t((c / 3) * frame >> 4);
        }
    };
}

// The writer's defaults (block size, compression, step time) for `channels`.
inline VSEQWriter::Options defaultOptions(uint32_t channels) {
    VSEQWriter::Options options;
    options.channelCount = channels;
    return options;
}

// The read-ahead thread's work per frame, timed: getFrame plus readFrame of
// `readSize` bytes into `buffer`, every frame of `frames` in order, over and
// over.
inline void readFramesInOrder(benchmark::State& state, VSEQFile& reader, std::vector<uint8_t>& buffer,
                              uint32_t readSize, uint32_t frames) {
    uint32_t next = 0;
    for (auto _ : state) {
        std::unique_ptr<VSEQFile::FrameData> frame(reader.getFrame(next));
        if (!frame) {
            state.SkipWithError("a frame could not be read");
            break;
        }
        frame->readFrame(buffer.data(), readSize);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        next = (next + 1) % frames;
    }
}

} // namespace benchfiles
