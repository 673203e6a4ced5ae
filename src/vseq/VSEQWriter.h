#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vseq/VSEQFormat.h"
#include "vseq/VSEQIo.h"

struct ZSTD_CCtx_s;

// Writes one sequence file (docs/sequence-file-format.md). Frames are added
// in order and packed into blocks as they come; finish() writes the variable
// headers, the block index and the header.
//
// The file is built under a temporary name beside the target and renamed
// into place by finish(), so nobody ever sees a half-written sequence; a
// writer dropped before finish() removes its temporary file. Not for use
// from two threads at once.
class VSEQWriter {
public:
    struct Options {
        uint32_t channelCount = 0;
        int stepTime = 50;  // ms per frame, 1 to 65535
        uint32_t blockSize = 10;  // frames per block
        VSEQCompression compression = VSEQCompression::Zstd;
        int compressionLevel = 3;  // zstd's level; ignored without compression
    };

    // A writer for `path`, or null with the reason logged (invalid options,
    // a folder that cannot take the file).
    static std::unique_ptr<VSEQWriter> create(const std::string& path, const Options& options);

    ~VSEQWriter();
    VSEQWriter(const VSEQWriter&) = delete;
    VSEQWriter& operator=(const VSEQWriter&) = delete;

    // Headers are written in the order they were added. `code` is exactly
    // two characters. False (logged) when the writer failed or finished.
    bool addVariableHeader(const std::string& code, const std::vector<uint8_t>& data);
    // `channels` holds exactly channelCount bytes. False (logged) when it
    // does not, or when the file cannot be written.
    bool addFrame(std::span<const uint8_t> channels);
    // Completes the file and puts it in place. False (logged, and nothing
    // left behind) on any failure, or when no frame was added, since a
    // sequence without frames cannot be played.
    bool finish();

    uint32_t frameCount() const { return frameCount_; }

private:
    struct CCtxDeleter {
        void operator()(ZSTD_CCtx_s* context) const;
    };

    VSEQWriter(std::string path, const Options& options);
    bool openTemporary();
    bool flushBlock();
    bool append(const void* data, size_t length);
    // Logs `what` with errno's text and abandons the file; always false.
    bool fail(const char* what);
    // Drops the temporary file; the writer accepts nothing more.
    void abandon();

    std::string path_;
    std::string tempPath_;
    Options options_;
    UniqueFd fd_;
    std::unique_ptr<ZSTD_CCtx_s, CCtxDeleter> zstd_;

    uint64_t writeOffset_ = vseq::HEADER_SIZE;
    uint32_t frameCount_ = 0;
    std::vector<uint8_t> pendingBlock_;  // frames not yet written
    uint32_t pendingFrames_ = 0;
    std::vector<uint8_t> compressed_;
    std::vector<uint8_t> index_;  // encoded entries of the blocks written
    std::vector<uint8_t> variableHeaders_;  // the encoded area
    uint32_t variableHeaderCount_ = 0;
    bool failed_ = false;
    bool finished_ = false;
};
