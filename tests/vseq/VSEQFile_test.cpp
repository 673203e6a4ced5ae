/*
 * Writes sequence files with VSEQWriter, reads them back with VSEQFile and compares every channel
 * with values that can be recomputed from frame and channel number. The fixture supplies a
 * temporary folder and a standard file of mixed frames, which tests read in various orders, narrow
 * to channel ranges, share between readers or damage byte by byte. Further tests check that the
 * writer publishes nothing until it has finished, and that both sides refuse bad input. The last
 * test covers the byte layout of frame triggers, which needs no file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "base/files.h"
#include "vseq/VSEQFile.h"
#include "vseq/VSEQFormat.h"
#include "vseq/VSEQTriggers.h"
#include "vseq/VSEQWriter.h"
#include "vseq/VSEQTestFiles.h"

namespace {

using Frame = std::unique_ptr<VSEQFile::FrameData>;

// Several tests rely on these values through plain numbers: in blocks of four, 25 frames make six
// full blocks and a seventh holding just frame 24.
constexpr uint32_t CHANNELS = 300;
constexpr uint32_t FRAMES = 25;

// Every other group of four frames is noise that zstd cannot shrink, so a
// compressed file mixes blocks stored as they are with compressed ones.
uint8_t mixedByte(uint32_t frame, uint32_t channel) {
    // Frames 4 to 7, 12 to 15 and 20 to 23 are noise. With four frames per block these are exactly
    // blocks 1, 3 and 5.
    if ((frame / 4) % 2 == 1) {
        // Multiplication binds tighter than the exclusive or, and unsigned overflow wraps, so the
        // value is the same on every run and can be recomputed for comparison.
        uint32_t x = frame * 2654435761u ^ channel * 2246822519u;
        x ^= x >> 15;
        x *= 2654435761u;
        return uint8_t(x >> 24);
    }
    return vseq::counterPatternValue(frame, channel);
}

std::vector<uint8_t> mixedFrame(uint32_t frame, uint32_t channels = CHANNELS) {
    std::vector<uint8_t> out(channels);
    for (uint32_t c = 0; c < channels; c++) out[c] = mixedByte(frame, c);
    return out;
}

std::vector<uint8_t> readAll(const VSEQFile::FrameData& frame, uint32_t channels = CHANNELS) {
    // The filler 0xEE marks channels that readFrame left alone, which is how the range tests tell
    // copied channels from skipped ones.
    std::vector<uint8_t> buffer(channels, 0xEE);
    frame.readFrame(buffer.data(), channels);
    return buffer;
}

class VSEQFileTest : public ::testing::Test {
protected:
    // A compressed file of FRAMES mixed frames in blocks of four (the last
    // block holds one frame), with two variable headers.
    std::string writeMixed(const std::string& name, VSEQWriter::Options options = defaultOptions()) {
        std::string path = folder.file(name);
        auto writer = VSEQWriter::create(path, options);
        EXPECT_TRUE(writer);
        // A fatal assertion cannot be used in a function that returns a value, so a failed create
        // is recorded and the path still returned; the caller then fails on opening it.
        if (!writer) return path;
        EXPECT_TRUE(writer->addVariableHeader("FC", {1, 2, 3}));
        // The second header has no data, which covers the zero-length case.
        EXPECT_TRUE(writer->addVariableHeader("mf", {}));
        for (uint32_t f = 0; f < FRAMES; f++) {
            EXPECT_TRUE(writer->addFrame(mixedFrame(f)));
        }
        EXPECT_TRUE(writer->finish());
        return path;
    }
    // Compression stays at the writer's default; tests that need another kind or block size change
    // the returned copy.
    static VSEQWriter::Options defaultOptions() {
        VSEQWriter::Options options;
        options.channelCount = CHANNELS;
        options.stepTime = 25;
        options.blockSize = 4;
        return options;
    }

    TempFolder folder;
};

TEST_F(VSEQFileTest, RoundTripsEveryFrameAcrossBlockShapes) {
    struct Case {
        uint32_t blockSize;
        VSEQCompression compression;
    };
    const Case cases[] = {
        {1, VSEQCompression::Zstd}, {4, VSEQCompression::Zstd}, {7, VSEQCompression::Zstd},
        {FRAMES + 10, VSEQCompression::Zstd}, {4, VSEQCompression::None}, {1, VSEQCompression::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("block size " + std::to_string(c.blockSize) + ", compression " +
                     std::to_string(int(c.compression)));
        VSEQWriter::Options options = defaultOptions();
        options.blockSize = c.blockSize;
        options.compression = c.compression;
        std::string path = writeMixed("round.vseq", options);

        auto file = VSEQFile::open(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->getChannelCount(), CHANNELS);
        EXPECT_EQ(file->getNumFrames(), FRAMES);
        EXPECT_EQ(file->getStepTime(), 25);
        EXPECT_EQ(file->getBlockSize(), c.blockSize);
        // Rounds up: blocks of 7 need (25 + 6) / 7 = 4, and a block size of 35 gives one partly
        // filled block.
        EXPECT_EQ(file->getBlockCount(), (FRAMES + c.blockSize - 1) / c.blockSize);
        EXPECT_EQ(file->getCompression(), c.compression);
        ASSERT_EQ(file->getVariableHeaders().size(), 2u);
        EXPECT_EQ(file->getVariableHeaders()[0].codeText(), "FC");
        EXPECT_EQ(file->getVariableHeaders()[0].data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(file->getVariableHeaders()[1].codeText(), "mf");
        EXPECT_TRUE(file->getVariableHeaders()[1].data.empty());

        for (uint32_t f = 0; f < FRAMES; f++) {
            // The caller owns the returned frame, so it goes straight into a unique_ptr.
            Frame frame(file->getFrame(f));
            ASSERT_TRUE(frame) << "frame " << f;
            EXPECT_EQ(frame->frame, f);
            ASSERT_EQ(readAll(*frame), mixedFrame(f)) << "frame " << f;
        }
        // Frame numbers start at 0, so FRAMES is the first one out of range and gives null.
        EXPECT_EQ(file->getFrame(FRAMES), nullptr);
    }
}

TEST_F(VSEQFileTest, ReadsFramesInAnyOrder) {
    auto file = VSEQFile::open(writeMixed("random.vseq"));
    ASSERT_TRUE(file);
    // Forward jumps, backward jumps within and across blocks, repeats, the
    // partial last block, and a restart at 0.
    for (uint32_t f : {0u, 5u, 3u, 24u, 23u, 0u, 8u, 8u, 12u, 11u, 1u, 24u, 0u}) {
        Frame frame(file->getFrame(f));
        ASSERT_TRUE(frame) << "frame " << f;
        EXPECT_EQ(frame->frame, f);
        EXPECT_EQ(readAll(*frame), mixedFrame(f)) << "frame " << f;
    }
}

TEST_F(VSEQFileTest, PrepareReadCopiesOnlyTheWantedChannels) {
    auto file = VSEQFile::open(writeMixed("ranges.vseq"));
    ASSERT_TRUE(file);
    // Fetched before the ranges are set, to show later that prepareRead does not affect frames
    // already handed out.
    Frame everything(file->getFrame(2));

    // Overlapping, touching, partly outside and wholly outside the file.
    file->prepareRead({{100, 10}, {10, 5}, {12, 6}, {18, 2}, {290, 50}, {CHANNELS + 5, 3}, {40, 0}}, 6);
    Frame partial(file->getFrame(6));
    ASSERT_TRUE(partial);
    std::vector<uint8_t> got = readAll(*partial);
    std::vector<uint8_t> full = mixedFrame(6);
    for (uint32_t c = 0; c < CHANNELS; c++) {
        // The ranges at 10, 12 and 18 join into 10 to 19, and the one at 290 is cut at the last
        // channel, 299. The range starting at 305 and the empty one at 40 contribute nothing.
        bool wanted = (c >= 10 && c < 20) || (c >= 100 && c < 110) || c >= 290;
        ASSERT_EQ(got[c], wanted ? full[c] : 0xEE) << "channel " << c;
    }

    // The limit cuts a range short and drops those beyond it.
    std::vector<uint8_t> limited(CHANNELS, 0xEE);
    // The buffer is longer than the limit of 105, so a write past the limit would show up as a
    // changed filler byte.
    partial->readFrame(limited.data(), 105);
    for (uint32_t c = 0; c < CHANNELS; c++) {
        bool wanted = (c >= 10 && c < 20) || (c >= 100 && c < 105);
        ASSERT_EQ(limited[c], wanted ? full[c] : 0xEE) << "channel " << c;
    }

    // A frame made before keeps every channel; an empty list means all again.
    ASSERT_TRUE(everything);
    EXPECT_EQ(readAll(*everything), mixedFrame(2));
    file->prepareRead({}, 0);
    Frame again(file->getFrame(6));
    EXPECT_EQ(readAll(*again), full);
}

TEST_F(VSEQFileTest, FramesOutliveTheirReader) {
    auto file = VSEQFile::open(writeMixed("outlive.vseq"));
    ASSERT_TRUE(file);
    file->prepareRead({{0, 50}}, 9);
    Frame frame(file->getFrame(9));
    ASSERT_TRUE(frame);
    // Destroys the reader while the frame is still held; the frame has to keep its data and its
    // channel ranges alive by itself.
    file.reset();
    std::vector<uint8_t> expected = mixedFrame(9);
    std::fill(expected.begin() + 50, expected.end(), 0xEE);
    EXPECT_EQ(readAll(*frame), expected);
}

TEST_F(VSEQFileTest, SeveralReadersOfOneFileWorkAtOnce) {
    std::string path = writeMixed("shared.vseq");

    // Interleaved on one thread: each reader keeps its own cached block.
    auto forward = VSEQFile::open(path);
    auto backward = VSEQFile::open(path);
    ASSERT_TRUE(forward && backward);
    for (uint32_t i = 0; i < FRAMES; i++) {
        Frame a(forward->getFrame(i));
        // The two readers want different blocks nearly all the time, so a cache shared between
        // them would return wrong data here.
        Frame b(backward->getFrame(FRAMES - 1 - i));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(readAll(*a), mixedFrame(i));
        EXPECT_EQ(readAll(*b), mixedFrame(FRAMES - 1 - i));
    }

    // And on threads of their own.
    std::vector<std::thread> threads;
    // Worker threads only count mismatches; the check is made on the main thread after they have
    // ended.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; t++) {
        // The loop variable t is captured by value because it changes while threads run. The other
        // captures are references, valid because all threads are joined before the function
        // returns.
        threads.emplace_back([&, t] {
            auto reader = VSEQFile::open(path);
            if (!reader) {
                mismatches++;
                return;
            }
            for (int pass = 0; pass < 5; pass++) {
                for (uint32_t i = 0; i < FRAMES; i++) {
                    // The strides 7, 14, 21 and 28 share no factor with 25, so a pass visits every
                    // frame once, in a different order per thread. Thread 0 starts with 0, 7, 14,
                    // 21, 3.
                    uint32_t f = (i * (t + 1) * 7) % FRAMES;
                    Frame frame(reader->getFrame(f));
                    if (!frame || readAll(*frame) != mixedFrame(f)) mismatches++;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Offsets of the documented header fields.
constexpr size_t H_VERSION = 4, H_CHANNELS = 8, H_FRAMES = 12, H_STEP = 16, H_COMPRESSION = 18,
                 H_BLOCK_SIZE = 20, H_BLOCK_COUNT = 24, H_VARHDR_COUNT = 28, H_VARHDR_OFFSET = 32,
                 H_VARHDR_LENGTH = 40, H_INDEX = 48;

// These helpers work in place and check no bounds, so the offset plus the width of the value must
// lie inside the string.
uint64_t get64(const std::string& bytes, size_t offset) {
    return vseq::loadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
}
void put16(std::string& bytes, size_t offset, uint16_t v) {
    vseq::storeLE16(reinterpret_cast<uint8_t*>(bytes.data()) + offset, v);
}
void put32(std::string& bytes, size_t offset, uint32_t v) {
    vseq::storeLE32(reinterpret_cast<uint8_t*>(bytes.data()) + offset, v);
}
void put64(std::string& bytes, size_t offset, uint64_t v) {
    vseq::storeLE64(reinterpret_cast<uint8_t*>(bytes.data()) + offset, v);
}

TEST_F(VSEQFileTest, RefusesDamagedOrLyingFiles) {
    const std::string good = readBytes(writeMixed("good.vseq"));
    // An index entry takes 12 bytes, a 64-bit offset followed by a 32-bit size. So index + 8 is
    // the size of block 0 and index + 12 the offset of block 1.
    const uint64_t index = get64(good, H_INDEX);
    // A variable header is a two-byte code, a 32-bit length and the data. The two written here
    // take 9 and 6 bytes, so a total length of 13 ends inside the second, and varHeaders + 2 is
    // the length field of the first.
    const uint64_t varHeaders = get64(good, H_VARHDR_OFFSET);
    const uint64_t size = good.size();

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* reason;  // part of the logged line
    };
    // Each entry breaks one rule of an otherwise good file. With blocks of four, 1000 frames need
    // 250 blocks. A full block is 4 * 300 = 1200 bytes uncompressed, so a stored size of 1201 is
    // impossible. Offsets close to 2^64 would wrap around to small numbers if the reader simply
    // added a length to them, so they check that its range tests do not overflow.
    const Case cases[] = {
        {"empty file", [](std::string& b) { b.clear(); }, "shorter than the 64-byte header"},
        {"cut inside the header", [](std::string& b) { b.resize(40); }, "shorter than the 64-byte header"},
        {"wrong magic", [](std::string& b) { b[0] = 'X'; }, "not a sequence file"},
        {"later version", [](std::string& b) { put16(b, H_VERSION, 2); }, "format version 2"},
        {"no channels", [](std::string& b) { put32(b, H_CHANNELS, 0); }, "no channels"},
        {"no frames", [](std::string& b) { put32(b, H_FRAMES, 0); }, "no frames"},
        {"step time 0", [](std::string& b) { put16(b, H_STEP, 0); }, "step time is 0 ms"},
        {"unknown compression", [](std::string& b) { b[H_COMPRESSION] = 7; }, "unknown compression 7"},
        {"block size 0", [](std::string& b) { put32(b, H_BLOCK_SIZE, 0); }, "block size is 0"},
        {"huge channel count", [](std::string& b) { put32(b, H_CHANNELS, 0xFFFFFFFF); }, "more than the limit"},
        {"more frames than blocks", [](std::string& b) { put32(b, H_FRAMES, 1000); }, "need 250"},
        {"block count lies", [](std::string& b) { put32(b, H_BLOCK_COUNT, 100000); }, "declares 100000 blocks"},
        {"index beyond the end", [&](std::string& b) { put64(b, H_INDEX, size + 1); }, "block index"},
        {"index running past the end", [&](std::string& b) { put64(b, H_INDEX, size - 20); }, "block index"},
        {"index offset near 2^64", [](std::string& b) { put64(b, H_INDEX, ~0ull - 3); }, "block index"},
        {"truncated file", [](std::string& b) { b.resize(b.size() - 10); }, "block index"},
        {"block offset beyond the end", [&](std::string& b) { put64(b, index + 12, ~0ull - 100); },
         "block 1 "},
        {"block inside the header", [&](std::string& b) { put64(b, index, 10); }, "block 0 "},
        {"block size past the end", [&](std::string& b) { put32(b, index + 8, uint32_t(size)); }, "block 0 "},
        {"stored size larger than the frames",
         [&](std::string& b) { put32(b, index + 8, CHANNELS * 4 + 1); }, "impossible"},
        {"empty block", [&](std::string& b) { put32(b, index + 8, 0); }, "impossible"},
        {"compressed block in a plain file", [](std::string& b) { b[H_COMPRESSION] = 0; }, "impossible"},
        {"variable headers beyond the end", [&](std::string& b) { put64(b, H_VARHDR_OFFSET, size + 5); },
         "variable headers"},
        {"variable header length past the end", [](std::string& b) { put64(b, H_VARHDR_LENGTH, ~0ull); },
         "variable headers"},
        {"variable header data length lies",
         [&](std::string& b) { put32(b, varHeaders + 2, 0xFFFFFFF0); }, "more than the"},
        {"variable header cut short", [&](std::string& b) { put64(b, H_VARHDR_LENGTH, 13); }, "cut short"},
        {"variable header count lies", [](std::string& b) { put32(b, H_VARHDR_COUNT, 3); },
         "holds 2 headers, but its header declares 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage is done to a fresh copy, so cases do not add up.
        std::string bytes = good;
        c.damage(bytes);
        std::string path = folder.file("bad.vseq");
        writeBytes(path, bytes);
        // Refusals are logged to standard output. The capture surrounds just the open, and the log
        // must give both the reason and the path.
        testing::internal::CaptureStdout();
        std::unique_ptr<VSEQFile> file(VSEQFile::openVSEQFile(path));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(file, nullptr);
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_NE(log.find(path), std::string::npos) << log;
    }
}

TEST_F(VSEQFileTest, RefusesWhatIsNoFile) {
    const std::pair<std::string, const char*> cases[] = {
        {folder.file("missing.vseq"), "Cannot open sequence file"},
        {folder.file(""), "not a regular file"},  // the folder itself
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStdout();
        EXPECT_EQ(VSEQFile::open(path), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(reason), std::string::npos);
    }
}

TEST_F(VSEQFileTest, ABlockDamagedAfterOpeningLosesOnlyItsFrames) {
    std::string path = writeMixed("later.vseq");
    std::string bytes = readBytes(path);
    // Follows two steps: the header gives the position of the index, and the first eight bytes
    // there give the position of block 0.
    uint64_t block0 = get64(bytes, get64(bytes, H_INDEX));
    auto file = VSEQFile::open(path);
    ASSERT_TRUE(file);

    // Garble the compressed block 0 in place, then cut the file short.
    {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        // Skips the four-byte magic number that starts a zstd frame, so the block still looks like
        // zstd but its content is broken. The stream closes at the end of this scope, which
        // flushes the bytes before the reader asks for them.
        out.seekp(block0 + 4);
        out.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(file->getFrame(1), nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Block 0 of sequence file"), std::string::npos) << log;
    EXPECT_NE(log.find("damaged"), std::string::npos) << log;

    // Frame 9 lies in block 2, which was not touched, so the reader has to recover from the failed
    // block.
    Frame unharmed(file->getFrame(9));
    ASSERT_TRUE(unharmed);
    EXPECT_EQ(readAll(*unharmed), mixedFrame(9));

    ASSERT_EQ(truncate(path.c_str(), 200), 0);
    testing::internal::CaptureStdout();
    // Frame 20 belongs to block 5, a noise block not read so far. It lies beyond the remaining 200
    // bytes and cannot come from the cached block 2.
    EXPECT_EQ(file->getFrame(20), nullptr);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ends early"), std::string::npos) << log;
}

TEST_F(VSEQFileTest, WriterPublishesOnlyFinishedFiles) {
    std::string path = folder.file("show.vseq");
    {
        auto writer = VSEQWriter::create(path, defaultOptions());
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer->addFrame(mixedFrame(0)));
        // Until finish succeeds, nothing exists under the final name.
        EXPECT_FALSE(FileExists(path));
        // A frame of the wrong size is refused without spoiling the file.
        EXPECT_FALSE(writer->addFrame(mixedFrame(1, CHANNELS - 1)));
        EXPECT_TRUE(writer->addFrame(mixedFrame(1)));
        EXPECT_TRUE(writer->finish());
        // A finished writer takes no more frames, so the file keeps the two it was published with.
        EXPECT_FALSE(writer->addFrame(mixedFrame(2)));
    }
    auto file = VSEQFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->getNumFrames(), 2u);
    // The listing also shows that no temporary file remains beside the result.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"show.vseq"});

    // Dropped before finishing, or finished without frames: nothing is left
    // behind, and the file that was there stays as it was.
    {
        auto dropped = VSEQWriter::create(path, defaultOptions());
        ASSERT_TRUE(dropped);
        EXPECT_TRUE(dropped->addFrame(mixedFrame(5)));
    }
    {
        auto empty = VSEQWriter::create(folder.file("empty.vseq"), defaultOptions());
        ASSERT_TRUE(empty);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(empty->finish());
        EXPECT_NE(testing::internal::GetCapturedStdout().find("it has no frames"), std::string::npos);
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"show.vseq"});
    // Two frames means the earlier file survived; the dropped writer had received just one.
    EXPECT_EQ(VSEQFile::open(path)->getNumFrames(), 2u);
}

TEST_F(VSEQFileTest, WriterRefusesOptionsNoReaderWouldAccept) {
    struct Case {
        const char* name;
        std::function<void(VSEQWriter::Options&)> change;
    };
    // The limits are crossed narrowly where possible: 65536 does not fit the 16-bit step time, and
    // 0x800000 channels times 32 frames is exactly 256 MiB, so 33 frames is the first size above
    // it.
    const Case cases[] = {
        {"no channels", [](auto& o) { o.channelCount = 0; }},
        {"step time 0", [](auto& o) { o.stepTime = 0; }},
        {"step time too long", [](auto& o) { o.stepTime = 65536; }},
        {"block size 0", [](auto& o) { o.blockSize = 0; }},
        {"block over 256 MiB", [](auto& o) { o.channelCount = 0x800000; o.blockSize = 33; }},
        {"zstd level out of range", [](auto& o) { o.compressionLevel = 1000; }},
        {"missing folder", [](auto&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VSEQWriter::Options options = defaultOptions();
        c.change(options);
        // This case leaves the options valid and is told apart by its name, because the fault is
        // in the path.
        std::string path = std::string(c.name) == "missing folder" ? folder.file("no/such.vseq")
                                                                   : folder.file("refused.vseq");
        EXPECT_EQ(VSEQWriter::create(path, options), nullptr);
    }
    EXPECT_TRUE(folder.names().empty());
}

TEST(VSEQTriggers, EncodesTheDocumentedLayout) {
    std::vector<uint8_t> data = vseq::encodeFrameTriggers({{"Intro", {{10, 50}}}, {"Go", {{1, 2}, {0x01020304, 7}}}});
    const std::vector<uint8_t> expected = {
        1,                              // version
        2, 0, 0, 0,                     // entries
        0,                              // empty text
        'I', 'n', 't', 'r', 'o', 0,     //
        1, 0, 0, 0,                     // one range
        10, 0, 0, 0, 50, 0, 0, 0,       //
        'G', 'o', 0,                    //
        2, 0, 0, 0,                     // two ranges
        1, 0, 0, 0, 2, 0, 0, 0,         //
        4, 3, 2, 1, 7, 0, 0, 0,
    };
    // Numbers are stored low byte first, so 0x01020304 appears as 4, 3, 2, 1.
    EXPECT_EQ(data, expected);

    vseq::DecodedFrameTriggers decoded = vseq::decodeFrameTriggers(data);
    EXPECT_TRUE(decoded.complete);
    EXPECT_EQ(decoded.triggers, (std::vector<vseq::FrameTrigger>{{"Intro", {{10, 50}}},
                                                                 {"Go", {{1, 2}, {0x01020304, 7}}}}));

    // Cut inside the second range of "Go": what fitted is kept.
    data.resize(data.size() - 3);
    // Five of the last range's eight bytes remain, so that range is dropped. "Go" keeps its first
    // range although its stored count still says two.
    decoded = vseq::decodeFrameTriggers(data);
    EXPECT_FALSE(decoded.complete);
    EXPECT_EQ(decoded.triggers, (std::vector<vseq::FrameTrigger>{{"Intro", {{10, 50}}}, {"Go", {{1, 2}}}}));

    data[0] = 2;
    decoded = vseq::decodeFrameTriggers(data);
    // For a version it does not know, the decoder reports the number and returns no triggers.
    EXPECT_EQ(decoded.version, 2);
    EXPECT_TRUE(decoded.triggers.empty());
}

} // namespace
