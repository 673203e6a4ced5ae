#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vseq/VSEQFormat.h"
#include "vseq/VSEQIo.h"

struct ZSTD_DCtx_s;

// Reads one sequence file (docs/sequence-file-format.md): its header, its
// variable headers and any of its frames, in any order.
//
// Every field of the file is checked against the file's size when it is
// opened, so a damaged or lying file is refused there with a logged reason
// instead of being read out of bounds later.
//
// Each reader has its own descriptor and its own block cache, so several
// readers of one file may be used at once from different threads. One reader
// must not be called from two threads at the same time: getFrame and
// prepareRead change its cache; callers that share a reader serialise their
// calls with a lock.
class VSEQFile {
public:
    // (first channel, channel count), both counted from 0.
    using ChannelRanges = std::vector<std::pair<uint32_t, uint32_t>>;

    struct VariableHeader {
        char code[2];
        std::vector<uint8_t> data;

        std::string codeText() const { return std::string(code, 2); }
    };

    // One frame's channels, copied out of the file. A frame owns its bytes,
    // so it stays usable after its reader is gone.
    class FrameData {
    public:
        explicit FrameData(uint32_t frameNumber) : frame(frameNumber) {}
        virtual ~FrameData() = default;
        FrameData(const FrameData&) = delete;
        FrameData& operator=(const FrameData&) = delete;

        // Copies the frame's channels into `buffer` at their channel numbers
        // (channel n to buffer[n]), leaving every other byte alone. Channels
        // from `maxChannels` on are not written.
        virtual void readFrame(uint8_t* buffer, uint32_t maxChannels) const = 0;

        uint32_t frame;
    };

    // The reader for `path`, or null with the reason logged when the file
    // cannot be read or is not a valid sequence file (no frames or a step
    // time of 0 included).
    static std::unique_ptr<VSEQFile> open(const std::string& path);
    // The same, for callers that keep a plain pointer; the caller deletes it.
    static VSEQFile* openVSEQFile(const std::string& path);

    ~VSEQFile();
    VSEQFile(const VSEQFile&) = delete;
    VSEQFile& operator=(const VSEQFile&) = delete;

    const std::string& getPath() const { return path_; }
    uint32_t getNumFrames() const { return header_.frameCount; }
    int getStepTime() const { return header_.stepTime; }
    uint32_t getChannelCount() const { return header_.channelCount; }
    uint32_t getBlockSize() const { return header_.blockSize; }
    uint32_t getBlockCount() const { return header_.blockCount; }
    VSEQCompression getCompression() const { return VSEQCompression(header_.compression); }
    uint64_t getFileSize() const { return fileSize_; }
    // In file order.
    const std::vector<VariableHeader>& getVariableHeaders() const { return variableHeaders_; }

    // Frames made from now on carry only the channels of `ranges` (clipped
    // to the file's channels); an empty list means every channel. The block
    // that holds `startFrame` is loaded now, so that the first getFrame
    // does not wait on storage.
    void prepareRead(const ChannelRanges& ranges, uint32_t startFrame);
    // A new frame the caller owns, or null with the reason logged (a frame
    // beyond the end, a block that no longer reads or decompresses).
    FrameData* getFrame(uint32_t frame);

private:
    struct BlockEntry {
        uint64_t offset;
        uint32_t storedSize;
    };
    // A run of wanted channels and where its bytes sit inside a frame's copy.
    struct ChannelSpan {
        uint32_t start;
        uint32_t count;
        uint32_t copyOffset;
    };
    using ChannelLayout = std::vector<ChannelSpan>;
    class Frame;
    struct DCtxDeleter {
        void operator()(ZSTD_DCtx_s* context) const;
    };

    explicit VSEQFile(std::string path);
    bool load();
    bool loadIndex();
    bool loadVariableHeaders();
    // Logs why the file is refused; always false.
    bool refuse(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    uint64_t rawBlockBytes(uint32_t block) const;
    // The channels of `frame`, inside the cached block; null on failure.
    const uint8_t* frameChannels(uint32_t frame);
    bool loadBlock(uint32_t block);
    void setLayout(const ChannelRanges& ranges);

    std::string path_;
    UniqueFd fd_;
    uint64_t fileSize_ = 0;
    vseq::FileHeader header_;
    std::vector<BlockEntry> index_;
    std::vector<VariableHeader> variableHeaders_;
    // Frames share their layout; a new prepareRead makes a new one, so
    // frames already handed out keep theirs.
    std::shared_ptr<const ChannelLayout> layout_;
    uint32_t layoutBytes_ = 0;

    // The most recently decompressed block: reading frames in order costs
    // one decompression per block.
    static constexpr uint32_t NO_BLOCK = UINT32_MAX;
    uint32_t cachedBlock_ = NO_BLOCK;
    std::unique_ptr<uint8_t[]> blockBytes_;
    std::unique_ptr<uint8_t[]> storedBytes_;
    std::unique_ptr<ZSTD_DCtx_s, DCtxDeleter> zstd_;
};
