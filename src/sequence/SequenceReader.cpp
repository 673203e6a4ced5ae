/*
 * Adapts a VSEQFile to the reader interface by forwarding each call to the file it owns. The
 * opening function builds the adapter only around a file that did open, so the methods use it
 * without a null check.
 */
#include "sequence/SequenceReader.h"

namespace {

class VSEQReader : public SequenceReader {
public:
    explicit VSEQReader(std::unique_ptr<VSEQFile> file) : file(std::move(file)) {}

    uint32_t frameCount() const override { return file->getNumFrames(); }
    int stepTime() const override { return file->getStepTime(); }
    const std::vector<VSEQFile::VariableHeader>& variableHeaders() const override {
        return file->getVariableHeaders();
    }
    void prepareRead(const VSEQFile::ChannelRanges& ranges, uint32_t startFrame) override {
        file->prepareRead(ranges, startFrame);
    }
    std::unique_ptr<FrameData> getFrame(uint32_t frame) override {
        // Takes ownership of the raw pointer; a null frame becomes an empty pointer.
        return std::unique_ptr<FrameData>(file->getFrame(frame));
    }

private:
    std::unique_ptr<VSEQFile> file;
};

} // namespace

std::unique_ptr<SequenceReader> OpenVSEQReader(const std::string& path) {
    std::unique_ptr<VSEQFile> file = VSEQFile::open(path);
    if (!file) {
        return nullptr;
    }
    return std::make_unique<VSEQReader>(std::move(file));
}
