#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vseq/VSEQFile.h"
#include "vseq/VSEQPatterns.h"
#include "vseq/VSEQWriter.h"

// Writes a sequence file of the counter pattern (what `vseq create` makes by
// default), so that every frame's data tells which frame it is. False when
// the writer fails; it logs why.
inline bool WriteCounterSequence(const std::string& path, uint32_t channels, uint32_t frames, int stepTime,
                                 const std::vector<VSEQFile::VariableHeader>& headers = {}) {
    VSEQWriter::Options options;
    options.channelCount = channels;
    options.stepTime = stepTime;
    auto writer = VSEQWriter::create(path, options);
    if (!writer) {
        return false;
    }
    for (const auto& header : headers) {
        if (!writer->addVariableHeader(header.codeText(), header.data)) {
            return false;
        }
    }
    std::vector<uint8_t> frame(channels);
    for (uint32_t f = 0; f < frames; f++) {
        vseq::fillPatternFrame(vseq::Pattern{}, f, frames, frame);
        if (!writer->addFrame(frame)) {
            return false;
        }
    }
    return writer->finish();
}
