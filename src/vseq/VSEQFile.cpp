/*
 * Opens a sequence file, checks its structure, and serves single frames from blocks that may be
 * zstd-compressed. open runs load, which validates the fixed header, then the block index, then
 * the variable headers; the later arithmetic and buffer sizes rely on those checks. getFrame finds
 * the frame's block, has loadBlock bring it into the one-block cache, and copies the wanted
 * channels into a Frame of its own. prepareRead replaces the channel selection and warms the
 * cache; without it, frames carry every channel.
 */
#include "vseq/VSEQFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>

#include "base/log.h"

using namespace vseq;

namespace {

// Why a read came up short, in words a user can act on.
std::string readFailure() {
    // Reads errno, so it must be called right after the failed read, before another call can
    // change it.
    return errno == 0 ? std::string("the file ends early (was it truncated or replaced?)")
                      : std::string(strerror(errno));
}

} // namespace

// Holds the selected channels packed back to back, and shares the layout that says where each run
// belongs.
class VSEQFile::Frame : public VSEQFile::FrameData {
public:
    // The bytes start uninitialised, so copyFrom must run before the frame is handed out.
    Frame(uint32_t number, std::shared_ptr<const ChannelLayout> layout, uint32_t byteCount)
        : FrameData(number), layout_(std::move(layout)),
          bytes_(std::make_unique_for_overwrite<uint8_t[]>(byteCount)) {}

    // Takes a full row of channels and packs it. With spans 10-14 and 100-102, the first five
    // bytes go to offsets 0-4 and the next three to 5-7.
    void copyFrom(const uint8_t* channels) {
        for (const ChannelSpan& span : *layout_) {
            memcpy(bytes_.get() + span.copyOffset, channels + span.start, span.count);
        }
    }

    void readFrame(uint8_t* buffer, uint32_t maxChannels) const override {
        for (const ChannelSpan& span : *layout_) {
            if (span.start >= maxChannels) {
                break;  // spans are sorted: the rest lie beyond the limit too
            }
            // Clips a span that crosses the limit: start 100, count 50 and maxChannels 120 copy 20
            // bytes. The subtraction cannot wrap, because start is below maxChannels here.
            uint32_t count = std::min(span.count, maxChannels - span.start);
            memcpy(buffer + span.start, bytes_.get() + span.copyOffset, count);
        }
    }

private:
    std::shared_ptr<const ChannelLayout> layout_;
    std::unique_ptr<uint8_t[]> bytes_;
};

void VSEQFile::DCtxDeleter::operator()(ZSTD_DCtx_s* context) const {
    ZSTD_freeDCtx(context);
}

VSEQFile::VSEQFile(std::string path) : path_(std::move(path)) {}

VSEQFile::~VSEQFile() = default;

std::unique_ptr<VSEQFile> VSEQFile::open(const std::string& path) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<VSEQFile> file(new VSEQFile(path));
    if (!file->load()) {
        return nullptr;
    }
    LogDebug(Loggers::Sequence,
             "Opened sequence file %s: %u channels, %u frames of %u ms, %u blocks of %u frames\n",
             path.c_str(), file->getChannelCount(), file->getNumFrames(), unsigned(file->getStepTime()),
             file->getBlockCount(), file->getBlockSize());
    return file;
}

VSEQFile* VSEQFile::openVSEQFile(const std::string& path) {
    return open(path).release();
}

// Returning false lets a check log and fail in one statement. A reason longer than 511 characters
// is cut by vsnprintf.
bool VSEQFile::refuse(const char* format, ...) const {
    char reason[512];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof(reason), format, args);
    va_end(args);
    LogErr(Loggers::Sequence, "Sequence file %s refused: %s\n", path_.c_str(), reason);
    return false;
}

// The order of the checks matters: each one makes the values used by the next ones valid. A false
// result always comes with a logged reason, and open then discards the half-filled reader.
bool VSEQFile::load() {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid()) {
        LogErr(Loggers::Sequence, "Cannot open sequence file %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0) {
        LogErr(Loggers::Sequence, "Cannot inspect sequence file %s: %s\n", path_.c_str(), strerror(errno));
        return false;
    }
    // The bounds checks compare offsets with st_size, which is a meaningful length for a regular
    // file but not for a device or a pipe.
    if (!S_ISREG(st.st_mode)) {
        return refuse("it is not a regular file");
    }
    fileSize_ = uint64_t(st.st_size);
    if (fileSize_ < HEADER_SIZE) {
        return refuse("it is %llu bytes long, shorter than the %zu-byte header",
                      (unsigned long long)fileSize_, HEADER_SIZE);
    }
    uint8_t raw[HEADER_SIZE];
    if (!preadAll(fd_.get(), raw, HEADER_SIZE, 0)) {
        LogErr(Loggers::Sequence, "Cannot read the header of sequence file %s: %s\n", path_.c_str(),
               readFailure().c_str());
        return false;
    }
    if (!FileHeader::hasMagic(raw)) {
        return refuse("it does not start with \"VSEQ\", so it is not a sequence file");
    }
    header_ = FileHeader::decode(raw);
    if (header_.version != FORMAT_VERSION) {
        return refuse("it has format version %u; this program reads version %u", header_.version,
                      FORMAT_VERSION);
    }
    if (header_.channelCount == 0) {
        return refuse("it has no channels");
    }
    if (header_.frameCount == 0) {
        return refuse("it has no frames");
    }
    if (header_.stepTime == 0) {
        return refuse("its step time is 0 ms");
    }
    if (header_.compression > uint8_t(VSEQCompression::Zstd)) {
        return refuse("it uses unknown compression %u", header_.compression);
    }
    // Must come before rawBlockBytes and the block count below, which rely on a nonzero block
    // size; the count divides by it.
    if (header_.blockSize == 0) {
        return refuse("its block size is 0 frames");
    }
    // Only the last block can be shorter, so block 0 is the largest and its size bounds the
    // buffers for every block. 100 frames in blocks of 40 give 40, 40 and 20.
    uint64_t largestBlock = rawBlockBytes(0);
    if (largestBlock > MAX_BLOCK_BYTES) {
        return refuse("a block of %u frames of %u channels needs %llu bytes, more than the limit of %llu",
                      std::min(header_.blockSize, header_.frameCount), header_.channelCount,
                      (unsigned long long)largestBlock, (unsigned long long)MAX_BLOCK_BYTES);
    }
    // Rounds up: 100 frames in blocks of 40 need (100 + 39) / 40 = 3 blocks. Widening to 64 bits
    // first keeps the sum from overflowing.
    uint64_t blocksNeeded = (uint64_t(header_.frameCount) + header_.blockSize - 1) / header_.blockSize;
    if (header_.blockCount != blocksNeeded) {
        return refuse("it declares %u blocks, but %u frames in blocks of %u need %llu",
                      header_.blockCount, header_.frameCount, header_.blockSize,
                      (unsigned long long)blocksNeeded);
    }
    if (!loadIndex() || !loadVariableHeaders()) {
        return false;
    }
    // An empty list selects every channel, so getFrame works even if prepareRead is never called.
    setLayout({});
    return true;
}

bool VSEQFile::loadIndex() {
    uint64_t indexBytes = uint64_t(header_.blockCount) * INDEX_ENTRY_SIZE;
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids a sum of offset and size that could overflow. The same pattern guards the
    // blocks and the variable headers.
    if (header_.indexOffset > fileSize_ || indexBytes > fileSize_ - header_.indexOffset) {
        return refuse("its block index (%u entries at offset %llu) lies beyond the end of the %llu-byte file",
                      header_.blockCount, (unsigned long long)header_.indexOffset,
                      (unsigned long long)fileSize_);
    }
    // The check above limits this allocation to the file's size, whatever count the header
    // declares.
    std::vector<uint8_t> bytes(indexBytes);
    if (!preadAll(fd_.get(), bytes.data(), bytes.size(), header_.indexOffset)) {
        LogErr(Loggers::Sequence, "Cannot read the block index of sequence file %s: %s\n", path_.c_str(),
               readFailure().c_str());
        return false;
    }
    index_.resize(header_.blockCount);
    for (uint32_t b = 0; b < header_.blockCount; b++) {
        const uint8_t* entry = bytes.data() + uint64_t(b) * INDEX_ENTRY_SIZE;
        BlockEntry& block = index_[b];
        // An entry holds the offset in its first 8 bytes and the stored size in the 4 bytes after
        // them.
        block.offset = loadLE64(entry);
        block.storedSize = loadLE32(entry + 8);
        if (block.offset < HEADER_SIZE || block.offset > fileSize_ ||
            block.storedSize > fileSize_ - block.offset) {
            return refuse("block %u (%u bytes at offset %llu) lies outside the %llu-byte file", b,
                          block.storedSize, (unsigned long long)block.offset, (unsigned long long)fileSize_);
        }
        // Compressed blocks are smaller than their frames by construction, and
        // a block of the frames' own size is stored as it is.
        uint64_t raw = rawBlockBytes(b);
        // For 40 frames of 512 channels raw is 20480. A stored size of 20480 means plain bytes,
        // 9000 is accepted only with Zstd, and 0 or 20481 is refused.
        bool storedPlain = block.storedSize == raw;
        bool plausible = block.storedSize > 0 && block.storedSize <= raw &&
                         (storedPlain || getCompression() == VSEQCompression::Zstd);
        if (!plausible) {
            return refuse("block %u claims %u stored bytes, impossible for %llu bytes of frames", b,
                          block.storedSize, (unsigned long long)raw);
        }
    }
    return true;
}

// Walks records packed without gaps: two code bytes, a 32-bit length at byte 2, then the data
// after the prefix. The length counts the data alone. An empty area passes if the header declares
// no records.
bool VSEQFile::loadVariableHeaders() {
    uint64_t offset = header_.variableHeaderOffset;
    uint64_t length = header_.variableHeaderLength;
    if (offset > fileSize_ || length > fileSize_ - offset) {
        return refuse("its variable headers (%llu bytes at offset %llu) lie beyond the end of the %llu-byte file",
                      (unsigned long long)length, (unsigned long long)offset, (unsigned long long)fileSize_);
    }
    std::vector<uint8_t> area(length);
    if (!preadAll(fd_.get(), area.data(), area.size(), offset)) {
        LogErr(Loggers::Sequence, "Cannot read the variable headers of sequence file %s: %s\n",
               path_.c_str(), readFailure().c_str());
        return false;
    }
    size_t pos = 0;
    while (pos < area.size()) {
        size_t left = area.size() - pos;
        // Checked before the code and length are read, and it also keeps left -
        // VARIABLE_HEADER_PREFIX below from wrapping.
        if (left < VARIABLE_HEADER_PREFIX) {
            return refuse("variable header %zu is cut short", variableHeaders_.size());
        }
        VariableHeader header;
        header.code[0] = char(area[pos]);
        header.code[1] = char(area[pos + 1]);
        uint32_t dataLength = loadLE32(&area[pos + 2]);
        if (dataLength > left - VARIABLE_HEADER_PREFIX) {
            return refuse("variable header %zu ('%s') claims %u bytes, more than the %zu left in its area",
                          variableHeaders_.size(), header.codeText().c_str(), dataLength,
                          left - VARIABLE_HEADER_PREFIX);
        }
        const uint8_t* data = &area[pos + VARIABLE_HEADER_PREFIX];
        header.data.assign(data, data + dataLength);
        variableHeaders_.push_back(std::move(header));
        // Moves on by at least the prefix, so the loop ends even when records have no data.
        pos += VARIABLE_HEADER_PREFIX + dataLength;
    }
    if (variableHeaders_.size() != header_.variableHeaderCount) {
        return refuse("its variable header area holds %zu headers, but its header declares %u",
                      variableHeaders_.size(), header_.variableHeaderCount);
    }
    return true;
}

// The size of a block once decompressed, at one byte per channel. With 100 frames in blocks of 40,
// block 2 starts at frame 80 and holds min(40, 20) = 20 frames. The block number must be below
// blockCount, or the subtraction wraps.
uint64_t VSEQFile::rawBlockBytes(uint32_t block) const {
    uint64_t first = uint64_t(block) * header_.blockSize;
    uint64_t frames = std::min<uint64_t>(header_.blockSize, header_.frameCount - first);
    return frames * header_.channelCount;
}

// Turns the requested ranges into sorted, separate spans and gives each its place in a frame's
// packed copy. If the list is not empty but every range is empty or beyond the last channel, the
// layout has no spans and frames carry no bytes.
void VSEQFile::setLayout(const ChannelRanges& ranges) {
    const uint32_t channels = header_.channelCount;
    std::vector<std::pair<uint32_t, uint32_t>> wanted;  // (start, end), end exclusive
    if (ranges.empty()) {
        wanted.emplace_back(0, channels);
    }
    for (const auto& [start, count] : ranges) {
        if (start < channels && count > 0) {
            // Limiting count to the channels left after start also keeps the end from overflowing
            // when a caller passes a huge count.
            wanted.emplace_back(start, start + std::min(count, channels - start));
        }
    }
    // Sorting by start means a range can only merge with the last span, and it gives readFrame the
    // order that lets it stop early.
    std::sort(wanted.begin(), wanted.end());
    auto layout = std::make_shared<ChannelLayout>();
    uint32_t copied = 0;
    for (const auto& [start, end] : wanted) {
        // Overlapping or touching ranges become one, so no channel is copied twice.
        if (!layout->empty() && start <= layout->back().start + layout->back().count) {
            // Channels 0-9 followed by 5-14 grow the span from 10 to 15, adding 5 to copied. A
            // range inside the span leaves grown at 10 and adds nothing. Only the last span grows,
            // so earlier copy offsets stay right.
            ChannelSpan& last = layout->back();
            uint32_t grown = std::max(last.start + last.count, end) - last.start;
            copied += grown - last.count;
            last.count = grown;
            continue;
        }
        layout->push_back({start, end - start, copied});
        copied += end - start;
    }
    // The layout and its byte count must change together, because getFrame sizes a frame by one
    // and fills it by the other.
    layout_ = std::move(layout);
    layoutBytes_ = copied;
}

void VSEQFile::prepareRead(const ChannelRanges& ranges, uint32_t startFrame) {
    // The cache holds whole blocks with all channels, so a new selection does not make the cached
    // block stale.
    setLayout(ranges);
    LogDebug(Loggers::Sequence, "Sequence file %s: reading %u of %u channels in %zu ranges from frame %u\n",
             path_.c_str(), layoutBytes_, header_.channelCount, layout_->size(), startFrame);
    // A start frame beyond the end only skips the early load; the new selection still applies.
    if (startFrame < header_.frameCount) {
        loadBlock(startFrame / header_.blockSize);  // a failure is logged; getFrame tries again
    }
}

VSEQFile::FrameData* VSEQFile::getFrame(uint32_t frame) {
    if (frame >= header_.frameCount) {
        LogWarn(Loggers::Sequence, "Sequence file %s has no frame %u; it has %u frames\n", path_.c_str(),
                frame, header_.frameCount);
        return nullptr;
    }
    const uint8_t* channels = frameChannels(frame);
    if (!channels) {
        return nullptr;
    }
    auto data = std::make_unique<Frame>(frame, layout_, layoutBytes_);
    // Copying detaches the frame from the block buffer, which a later getFrame may overwrite.
    data->copyFrom(channels);
    return data.release();
}

// The returned pointer lasts only until another block is loaded. With blocks of 40, frame 85 is in
// block 2, and its channels start 5 * channelCount bytes into the buffer.
const uint8_t* VSEQFile::frameChannels(uint32_t frame) {
    uint32_t block = frame / header_.blockSize;
    if (!loadBlock(block)) {
        return nullptr;
    }
    return blockBytes_.get() + uint64_t(frame % header_.blockSize) * header_.channelCount;
}

// Makes block the cached one, reading plain blocks straight into blockBytes_ and compressed ones
// by way of storedBytes_. The caller must pass a number below blockCount, as index_ is not
// range-checked here.
bool VSEQFile::loadBlock(uint32_t block) {
    // NO_BLOCK cannot match a real block: there are at most as many blocks as frames, so the
    // highest number stays below UINT32_MAX.
    if (block == cachedBlock_) {
        return true;
    }
    // The buffer is about to be overwritten: until this load succeeds, no
    // block is cached.
    cachedBlock_ = NO_BLOCK;
    const BlockEntry& entry = index_[block];
    const uint64_t raw = rawBlockBytes(block);
    if (!blockBytes_) {
        // Sized for block 0, the largest, so this one allocation serves every later block.
        blockBytes_ = std::make_unique_for_overwrite<uint8_t[]>(rawBlockBytes(0));
    }
    // Equal sizes mark a block stored as it is, the rule loadIndex applied; decompressing it would
    // fail.
    if (entry.storedSize == raw) {
        if (!preadAll(fd_.get(), blockBytes_.get(), raw, entry.offset)) {
            LogErr(Loggers::Sequence, "Cannot read block %u of sequence file %s: %s\n", block, path_.c_str(),
                   readFailure().c_str());
            return false;
        }
        cachedBlock_ = block;
        return true;
    }
    if (!storedBytes_) {
        // Large enough for any compressed block, since loadIndex refused stored sizes above the
        // raw size. Files with only plain blocks never allocate it.
        storedBytes_ = std::make_unique_for_overwrite<uint8_t[]>(rawBlockBytes(0));
    }
    if (!zstd_) {
        // The context is kept and reused for later blocks rather than created for each.
        zstd_.reset(ZSTD_createDCtx());
        if (!zstd_) {
            LogErr(Loggers::Sequence, "Cannot decompress sequence file %s: out of memory\n", path_.c_str());
            return false;
        }
    }
    if (!preadAll(fd_.get(), storedBytes_.get(), entry.storedSize, entry.offset)) {
        LogErr(Loggers::Sequence, "Cannot read block %u of sequence file %s: %s\n", block, path_.c_str(),
               readFailure().c_str());
        return false;
    }
    // Passing raw as the capacity makes zstd report an error instead of writing more than the
    // block should hold.
    size_t got = ZSTD_decompressDCtx(zstd_.get(), blockBytes_.get(), raw, storedBytes_.get(), entry.storedSize);
    if (ZSTD_isError(got)) {
        LogErr(Loggers::Sequence, "Block %u of sequence file %s is damaged: %s\n", block, path_.c_str(),
               ZSTD_getErrorName(got));
        return false;
    }
    // A block that unpacks to fewer bytes is no error to zstd. Without this check its last frames
    // would show leftovers from an earlier block.
    if (got != raw) {
        LogErr(Loggers::Sequence, "Block %u of sequence file %s is damaged: it holds %zu bytes instead of %llu\n",
               block, path_.c_str(), got, (unsigned long long)raw);
        return false;
    }
    // Set only after the whole block is verified, so a failed load is tried again on the next
    // call.
    cachedBlock_ = block;
    return true;
}
