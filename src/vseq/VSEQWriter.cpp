/*
 * Streams frames into a temporary file as blocks of equal frame count, the last one possibly
 * shorter, and keeps the index and variable headers in memory until the end. Space for the fixed
 * header is skipped at the start, because its counts and offsets are known only after everything
 * else is written. finish() then writes the variable headers, the index and the header in that
 * order and renames the file. Any failed write goes through abandon(), after which the writer
 * refuses further calls.
 */
#include "vseq/VSEQWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "base/log.h"

using namespace vseq;

// Defined here because the class's header only forward-declares the zstd context and does not
// include zstd.
void VSEQWriter::CCtxDeleter::operator()(ZSTD_CCtx_s* context) const {
    ZSTD_freeCCtx(context);
}

VSEQWriter::VSEQWriter(std::string path, const Options& options)
    : path_(std::move(path)), options_(options) {}

// Also runs when create() gives up halfway; abandon() copes with a file that was never opened.
VSEQWriter::~VSEQWriter() {
    if (!finished_) {
        abandon();
    }
}

std::unique_ptr<VSEQWriter> VSEQWriter::create(const std::string& path, const Options& options) {
    auto invalid = [&](const char* reason) {
        LogErr(Loggers::Sequence, "Cannot write sequence file %s: %s\n", path.c_str(), reason);
        return nullptr;
    };
    if (options.channelCount == 0) {
        return invalid("a sequence needs at least one channel");
    }
    if (options.stepTime < 1 || uint32_t(options.stepTime) > MAX_STEP_TIME) {
        return invalid("the step time must be 1 to 65535 ms");
    }
    if (options.blockSize == 0) {
        return invalid("a block must hold at least one frame");
    }
    // Widened to 64 bits before multiplying, so two large values cannot wrap to a small product
    // and pass. With 1,000,000 channels, 268 frames per block fit and 269 do not.
    if (uint64_t(options.blockSize) * options.channelCount > MAX_BLOCK_BYTES) {
        return invalid("a block of that many frames and channels exceeds 256 MiB; use a smaller block size");
    }
    bool zstd = options.compression == VSEQCompression::Zstd;
    if (zstd && (options.compressionLevel < ZSTD_minCLevel() || options.compressionLevel > ZSTD_maxCLevel())) {
        return invalid("the zstd compression level is out of range");
    }
    std::unique_ptr<VSEQWriter> writer(new VSEQWriter(path, options));
    if (zstd) {
        writer->zstd_.reset(ZSTD_createCCtx());
        if (!writer->zstd_) {
            return invalid("out of memory for compression");
        }
    }
    if (!writer->openTemporary()) {
        return nullptr;
    }
    // One full block is the most this buffer holds, so adding frames does not reallocate it.
    writer->pendingBlock_.reserve(size_t(options.blockSize) * options.channelCount);
    return writer;
}

bool VSEQWriter::openTemporary() {
    // The temporary name is in the target's own folder, because rename() cannot move a file across
    // file systems.
    std::string pattern = path_ + ".XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        LogErr(Loggers::Sequence, "Cannot create sequence file %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }
    fd_.reset(fd);
    // Recorded before the permissions are set, so that a failure there can still remove the file.
    tempPath_ = pattern;
    // mkostemp makes the file private; a sequence is as readable as other media.
    if (fchmod(fd, 0644) != 0) {
        return fail("cannot set its permissions");
    }
    return true;
}

bool VSEQWriter::fail(const char* what) {
    // errno is read for the log before abandon(), whose close and unlink may change it. Callers
    // must therefore come here straight from the failing call.
    LogErr(Loggers::Sequence, "Cannot write sequence file %s: %s: %s\n", path_.c_str(), what, strerror(errno));
    abandon();
    return false;
}

// May run more than once: a cleared tempPath_ means there is nothing to unlink.
void VSEQWriter::abandon() {
    failed_ = true;
    fd_.reset();
    if (!tempPath_.empty()) {
        unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool VSEQWriter::append(const void* data, size_t length) {
    if (!pwriteAll(fd_.get(), data, length, writeOffset_)) {
        return fail("writing failed");
    }
    // Advances only after a complete write, so writeOffset_ is where the next piece starts. It
    // begins at 64, just past the header.
    writeOffset_ += length;
    return true;
}

bool VSEQWriter::addVariableHeader(const std::string& code, const std::vector<uint8_t>& data) {
    if (failed_ || finished_) {
        LogErr(Loggers::Sequence, "Sequence file %s is no longer being written; header '%s' dropped\n",
               path_.c_str(), code.c_str());
        return false;
    }
    if (code.size() != 2) {
        LogErr(Loggers::Sequence, "Variable header code '%s' for %s must be exactly two characters\n",
               code.c_str(), path_.c_str());
        return false;
    }
    if (data.size() > UINT32_MAX) {
        LogErr(Loggers::Sequence, "Variable header '%s' for %s is larger than 4 GiB\n", code.c_str(),
               path_.c_str());
        return false;
    }
    // Each entry is the 2-byte code, the 4-byte length and the data, so 20 bytes of data take 26.
    // Nothing reaches the file until finish(), which is why headers may be added between frames.
    variableHeaders_.insert(variableHeaders_.end(), code.begin(), code.end());
    appendLE32(variableHeaders_, uint32_t(data.size()));
    variableHeaders_.insert(variableHeaders_.end(), data.begin(), data.end());
    variableHeaderCount_++;
    return true;
}

bool VSEQWriter::addFrame(std::span<const uint8_t> channels) {
    if (failed_ || finished_) {
        LogErr(Loggers::Sequence, "Sequence file %s is no longer being written; frame dropped\n", path_.c_str());
        return false;
    }
    // A refused frame leaves the writer usable: nothing was buffered or counted yet.
    if (channels.size() != options_.channelCount) {
        LogErr(Loggers::Sequence, "Frame %u for %s has %zu channels; the file has %u\n", frameCount_,
               path_.c_str(), channels.size(), options_.channelCount);
        return false;
    }
    if (frameCount_ == UINT32_MAX) {
        LogErr(Loggers::Sequence, "Sequence file %s cannot hold more than %u frames\n", path_.c_str(),
               UINT32_MAX);
        return false;
    }
    pendingBlock_.insert(pendingBlock_.end(), channels.begin(), channels.end());
    pendingFrames_++;
    frameCount_++;
    // The block is written as soon as it is full; with 10 frames per block, the 10th call does the
    // compression and the write. A false result here means the file was abandoned.
    return pendingFrames_ < options_.blockSize || flushBlock();
}

bool VSEQWriter::flushBlock() {
    // Lets finish() call this even if the last frame just completed a block, without adding an
    // empty one to the index.
    if (pendingFrames_ == 0) {
        return true;
    }
    const uint8_t* stored = pendingBlock_.data();
    size_t storedSize = pendingBlock_.size();
    if (zstd_) {
        // Sized for zstd's worst case, so a block that does not compress still fits the output
        // buffer.
        compressed_.resize(ZSTD_compressBound(pendingBlock_.size()));
        size_t n = ZSTD_compressCCtx(zstd_.get(), compressed_.data(), compressed_.size(), pendingBlock_.data(),
                                     pendingBlock_.size(), options_.compressionLevel);
        if (ZSTD_isError(n)) {
            // Does not use fail(), because zstd reports its own error code and errno would say
            // something unrelated.
            LogErr(Loggers::Sequence, "Cannot compress a block of %s: %s\n", path_.c_str(), ZSTD_getErrorName(n));
            abandon();
            return false;
        }
        // A block that zstd cannot shrink is stored as it is; the reader
        // tells the two apart by the stored size.
        if (n < pendingBlock_.size()) {
            stored = compressed_.data();
            storedSize = n;
        }
    }
    // The entry must take writeOffset_ before append() moves it past the block. If the write fails
    // the entry is stale, but the abandoned file never gets an index.
    appendLE64(index_, writeOffset_);
    appendLE32(index_, uint32_t(storedSize));
    if (!append(stored, storedSize)) {
        return false;
    }
    pendingBlock_.clear();
    pendingFrames_ = 0;
    return true;
}

bool VSEQWriter::finish() {
    if (failed_ || finished_) {
        LogErr(Loggers::Sequence, "Sequence file %s is no longer being written\n", path_.c_str());
        return false;
    }
    // Tested before any flush, and treated as final: the temporary file goes away and frames can
    // no longer be added.
    if (frameCount_ == 0) {
        LogErr(Loggers::Sequence, "Sequence file %s not written: it has no frames\n", path_.c_str());
        abandon();
        return false;
    }
    // Writes the last, possibly partial block. With 25 frames in blocks of 10, it holds the
    // remaining 5. It has to come first, since the block count and the offsets below depend on it.
    if (!flushBlock()) {
        return false;
    }
    FileHeader header;
    header.channelCount = options_.channelCount;
    header.frameCount = frameCount_;
    header.stepTime = uint16_t(options_.stepTime);
    header.compression = uint8_t(options_.compression);
    header.blockSize = options_.blockSize;
    header.blockCount = uint32_t(index_.size() / INDEX_ENTRY_SIZE);
    header.variableHeaderCount = variableHeaderCount_;
    // Both offsets are taken from writeOffset_ just before the area they describe is written;
    // swapping either pair would point past the data.
    header.variableHeaderOffset = writeOffset_;
    header.variableHeaderLength = variableHeaders_.size();
    if (!append(variableHeaders_.data(), variableHeaders_.size())) {
        return false;
    }
    header.indexOffset = writeOffset_;
    if (!append(index_.data(), index_.size())) {
        return false;
    }
    uint8_t encoded[HEADER_SIZE];
    header.encode(encoded);
    // Written last and at offset 0, bypassing append() so that writeOffset_ is not involved.
    if (!pwriteAll(fd_.get(), encoded, HEADER_SIZE, 0)) {
        return fail("writing the header failed");
    }
    // The data is synced and the descriptor closed before the rename, so an error from either
    // still leaves the target name untouched.
    if (fsync(fd_.get()) != 0 || !fd_.reset()) {
        return fail("flushing to storage failed");
    }
    // Replaces an existing file at the target in one step; readers see the old file or the new
    // one.
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
        return fail("cannot put the finished file in place");
    }
    // The temporary name no longer exists. With it cleared and finished_ set, the destructor
    // leaves the finished file alone.
    tempPath_.clear();
    finished_ = true;
    LogDebug(Loggers::Sequence, "Wrote sequence file %s: %u frames of %u channels in %u blocks\n", path_.c_str(),
             frameCount_, options_.channelCount, header.blockCount);
    return true;
}
