#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vseq/VSEQFile.h"

// A sequence file as the engine reads it. The daemon reads VSEQFile files;
// tests stand in readers that are late or fail on purpose.
//
// The engine calls one reader from one thread at a time; frames it hands
// out live on after the reader is gone.
class SequenceReader {
public:
    using FrameData = VSEQFile::FrameData;

    virtual ~SequenceReader() = default;

    virtual uint32_t frameCount() const = 0;
    // Milliseconds per frame.
    virtual int stepTime() const = 0;
    // In file order.
    virtual const std::vector<VSEQFile::VariableHeader>& variableHeaders() const = 0;
    // Frames from now on carry only the channels of `ranges`.
    virtual void prepareRead(const VSEQFile::ChannelRanges& ranges, uint32_t startFrame) = 0;
    // Null when the frame cannot be read (the reason is logged).
    virtual std::unique_ptr<FrameData> getFrame(uint32_t frame) = 0;
};

// A reader of the sequence file at `path`, or null with the reason logged.
std::unique_ptr<SequenceReader> OpenVSEQReader(const std::string& path);
