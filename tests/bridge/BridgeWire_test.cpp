/*
 * Checks the packet decoders, the sequence rules, the ArtPollReply builder and the DMX framing on
 * byte vectors, without sockets or a running bridge. Most bad inputs are a valid packet with one
 * thing changed, so that a single check in the decoder is responsible for the verdict. The
 * decoders keep no state between calls, whereas DMX framing carries its position from one read to
 * the next, so the order and times of its reads matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/BridgeWire.h"
#include "bridge/BridgePackets.h"

using namespace BridgeWire;

namespace {

TEST(BridgeWireTest, E131PacketsAreClassifiedAndNeverReadPastTheirLength) {
    // The two bytes of 0x0102 differ, so a universe read in the wrong byte order would not match.
    Bytes data = E131Data(0x0102, 7, Pattern(512, 1));
    Bytes shortData = data;
    shortData.resize(125);  // ends before the start code
    Bytes rootLies = data;
    // One more than the 622 bytes that follow, the smallest overrun there is.
    putBE16(rootLies, 16, uint16_t(0x7000 | (data.size() - 16 + 1)));
    Bytes countLies = data;
    countLies.resize(126 + 100);  // says 512 channels, carries 100
    // Adjusted to 226 - 16 = 210 so that the root length is true and only the property count is
    // not.
    putBE16(countLies, 16, uint16_t(0x7000 | (countLies.size() - 16)));
    Bytes noProperties = E131Data(1, 0, {});
    // An empty packet still declares 1 for its start code; 0 leaves no start code to read.
    putBE16(noProperties, 123, 0);
    Bytes shortSync = E131Extended(1);
    shortSync.resize(43);
    // 43 - 16 = 27 keeps the length true. The framing vector fills bytes 40 to 43 and would need
    // 44 bytes.
    putBE16(shortSync, 16, uint16_t(0x7000 | 27));
    Bytes otherVector = E131Data(1, 0, Pattern(4, 0));
    // Byte 21 is the low byte of the root vector, changed from 4 to 3.
    otherVector[21] = 3;

    struct Case {
        const char* name;
        Bytes datagram;
        E131Kind kind;
        // What was found in place of the expected value: the start code for BadStartCode, the
        // framing vector for the extended kinds. It is not compared for Data and Malformed.
        uint8_t code;
    };
    const Case cases[] = {
        {"data", data, E131Kind::Data, 0},
        {"start code 0xDD", E131Data(1, 0, Pattern(10, 0), 0xDD), E131Kind::BadStartCode, 0xDD},
        {"synchronization", E131Extended(1), E131Kind::Sync, 1},
        {"discovery", E131Extended(2), E131Kind::UnknownExtended, 2},
        {"root vector 3", otherVector, E131Kind::UnknownVector, 0},
        {"21 bytes", Bytes(data.begin(), data.begin() + 21), E131Kind::Malformed, 0},
        {"data without its start code", shortData, E131Kind::Malformed, 0},
        {"root length past the end", rootLies, E131Kind::Malformed, 0},
        {"property count past the end", countLies, E131Kind::Malformed, 0},
        {"no property at all", noProperties, E131Kind::Malformed, 0},
        {"extended without its vector", shortSync, E131Kind::Malformed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy of exactly the received length, so that ASan sees any read
        // beyond it.
        Bytes exact(c.datagram);
        E131Packet packet = DecodeE131(exact.data(), exact.size());
        EXPECT_EQ(packet.kind, c.kind);
        if (c.kind != E131Kind::Malformed && c.kind != E131Kind::Data) {
            EXPECT_EQ(packet.code, c.code);
        }
    }

    E131Packet packet = DecodeE131(data.data(), data.size());
    EXPECT_EQ(packet.universe, 0x0102);
    EXPECT_EQ(packet.sequence, 7);
    EXPECT_EQ(packet.channelCount, 512u);
    // The result points into the datagram and copies nothing, so it is valid only as long as the
    // datagram's buffer.
    EXPECT_EQ(packet.channels, data.data() + 126);
    EXPECT_EQ(packet.rootLength, data.size() - 16);
}

TEST(BridgeWireTest, SequenceNumbersWrapAndCountGaps) {
    struct Case {
        int last, received;
        bool error;
    };
    // Both 0 and 1 may follow 255, which accepts senders that never use 0. A repeated number, 4
    // after 4, counts as an error just as a gap does.
    const Case e131[] = {{254, 255, false}, {255, 0, false}, {255, 1, false}, {255, 2, true}, {3, 4, false},
                         {3, 5, true}, {4, 4, true}};
    for (const Case& c : e131) {
        SCOPED_TRACE("E1.31 " + std::to_string(c.last) + " then " + std::to_string(c.received));
        EXPECT_EQ(IsE131SequenceError(c.last, c.received), c.error);
    }
    // DDP numbers run 1-15; 0 as the last one means none seen yet.
    const Case ddp[] = {{15, 1, false}, {14, 15, false}, {3, 5, true}, {7, 1, true}, {0, 9, false}};
    for (const Case& c : ddp) {
        SCOPED_TRACE("DDP " + std::to_string(c.last) + " then " + std::to_string(c.received));
        EXPECT_EQ(IsDdpSequenceError(c.last, c.received), c.error);
    }
}

TEST(BridgeWireTest, ArtNetHeaderAndArtDmx) {
    Bytes dmx = ArtDmx(0x0123, 9, Pattern(600, 3));
    ArtNetHeader header = DecodeArtNetHeader(dmx.data(), dmx.size());
    EXPECT_EQ(header.kind, ArtNetHeaderKind::Valid);
    EXPECT_EQ(header.opcode, ARTNET_OP_DMX);
    ArtDmxPacket packet = DecodeArtDmx(dmx.data(), dmx.size());
    ASSERT_TRUE(packet.valid);
    EXPECT_EQ(packet.universe, 291);
    EXPECT_EQ(packet.sequence, 9);
    // The decoder reports all 600 channels; it does not limit them to the 512 of a DMX frame.
    EXPECT_EQ(packet.channelCount, 600u);

    Bytes lying = ArtDmx(1, 0, Pattern(100, 0), 512);
    EXPECT_FALSE(DecodeArtDmx(lying.data(), lying.size()).valid);
    // One byte short of the 18-byte header, so the length field is cut in half.
    Bytes shortDmx(dmx.begin(), dmx.begin() + 17);
    EXPECT_FALSE(DecodeArtDmx(shortDmx.data(), shortDmx.size()).valid);

    Bytes oldVersion = ArtPoll();
    oldVersion[11] = 13;
    // Ends just before byte 11, the low byte of the version. The identifier is intact, which makes
    // this Malformed and not NotArtNet.
    Bytes shortHeader(dmx.begin(), dmx.begin() + 11);
    Bytes notArtNet = E131Data(1, 0, {});
    EXPECT_EQ(DecodeArtNetHeader(oldVersion.data(), oldVersion.size()).kind, ArtNetHeaderKind::OtherVersion);
    EXPECT_EQ(DecodeArtNetHeader(shortHeader.data(), shortHeader.size()).kind, ArtNetHeaderKind::Malformed);
    EXPECT_EQ(DecodeArtNetHeader(notArtNet.data(), notArtNet.size()).kind, ArtNetHeaderKind::NotArtNet);
}

TEST(BridgeWireTest, ArtPollReplyLayout) {
    uint8_t reply[ARTPOLL_REPLY_SIZE];
    BuildArtPollReply(reply, "VYR", 7, 3);
    // The address is written into a finished reply and ends up in network order, 10 at byte 10 and
    // 3 at byte 13.
    SetArtPollReplyAddress(reply, inet_addr("10.1.2.3"));
    // The explicit length of 8 makes the comparison include the closing null.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 8), std::string("Art-Net\0", 8));
    EXPECT_EQ(reply[8], 0x00);
    EXPECT_EQ(reply[9], 0x21);
    EXPECT_EQ(reply[10], 10);
    EXPECT_EQ(reply[13], 3);
    // The port, low byte first: 0x1936 is 6454.
    EXPECT_EQ(reply[14], 0x36);
    EXPECT_EQ(reply[15], 0x19);
    EXPECT_EQ(reply[16], 7);
    EXPECT_EQ(reply[17], 3);
    EXPECT_STREQ(reinterpret_cast<char*>(reply + 26), "VYR");
    EXPECT_STREQ(reinterpret_cast<char*>(reply + 44), "VYR");
    EXPECT_EQ(reply[173], 4);
    // One byte for each of the four ports declared at byte 173; the byte after them must stay 0.
    for (int port = 174; port < 178; port++) {
        EXPECT_EQ(reply[port], 0xC0);
    }
    EXPECT_EQ(reply[178], 0);

    std::string longName(80, 'n');
    BuildArtPollReply(reply, longName, 7, 3);
    // The name fields are 18 and 64 bytes long, so an 80-character name is cut to 17 and 63 to
    // leave room for the null. Without it, reading the name as a C string would run on into the
    // next field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 26)), std::string(17, 'n'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 44)), std::string(63, 'n'));
}

TEST(BridgeWireTest, DdpPackets) {
    DdpOptions timecode;
    timecode.timecode = true;
    DdpOptions lying;
    lying.declaredLength = 100;
    DdpOptions status;
    status.flags = 0x02;
    status.destination = 251;
    DdpOptions config = status;
    config.destination = 250;
    DdpOptions other;
    // Together with `config` this shows that destination 250 counts as a query only when flag 0x02
    // is set.
    other.destination = 250;  // without the query flag

    struct Case {
        const char* name;
        Bytes datagram;
        DdpKind kind;
        size_t dataOffset;
        size_t dataLength;
    };
    const Case cases[] = {
        {"plain", Ddp(5, Pattern(3, 1)), DdpKind::Data, 10, 3},
        {"time code", Ddp(5, Pattern(3, 1), timecode), DdpKind::Data, 14, 3},
        {"length past the end", Ddp(5, Pattern(3, 1), lying), DdpKind::Malformed, 0, 0},
        {"time code flag, no room for it", Bytes{0x50, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, DdpKind::Malformed, 0, 0},
        {"three bytes", Bytes{0x41, 0, 1}, DdpKind::Malformed, 0, 0},
        {"status query", Ddp(0, {}, status), DdpKind::StatusQuery, 0, 0},
        {"config query", Ddp(0, {}, config), DdpKind::ConfigQuery, 0, 0},
        {"config id without query", Ddp(0, {}, other), DdpKind::OtherDestination, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes exact(c.datagram);
        DdpPacket packet = DecodeDdp(exact.data(), exact.size());
        EXPECT_EQ(packet.kind, c.kind);
        if (c.kind == DdpKind::Data) {
            // Offset 14 for the time code case proves that its four bytes are skipped; the pointer
            // refers to the caller's buffer.
            EXPECT_EQ(packet.data, exact.data() + c.dataOffset);
            EXPECT_EQ(packet.dataLength, c.dataLength);
            EXPECT_EQ(packet.offset, 5u);
        }
    }
}

// Reads of one DMX input, each with the time it arrived.
struct DmxRead {
    uint64_t atUs;
    Bytes bytes;
};

// Channels that one read produced. `channel` counts from 0 and leaves out the start code.
struct HandedOver {
    uint32_t channel;
    Bytes bytes;
};

// Passes the reads through FrameDmxRead in order with one shared state, and keeps those that gave
// channels. The counters are optional and are added to, so a caller that reuses one has to clear
// it first.
std::vector<HandedOver> frame(DmxFrameState& state, const std::vector<DmxRead>& reads, uint32_t channelCount,
                              int* newFrames = nullptr, int* errors = nullptr, size_t* channelBytes = nullptr) {
    std::vector<HandedOver> out;
    for (const DmxRead& read : reads) {
        DmxReadResult result = FrameDmxRead(state, read.atUs, read.bytes.data(), read.bytes.size(), channelCount);
        if (result.kind == DmxReadResult::NewFrame && newFrames) (*newFrames)++;
        if (result.kind == DmxReadResult::FramingError && errors) (*errors)++;
        if (channelBytes) *channelBytes += result.channelBytes;
        // A read may give nothing: it can be a framing error or lie beyond the input's channels.
        if (result.count) {
            out.push_back({result.channelOffset, Bytes(result.data, result.data + result.count)});
        }
    }
    return out;
}

TEST(BridgeWireTest, DmxFramesArriveInPiecesAfterABreak) {
    // One start code and 512 channels.
    Bytes full = Pattern(513, 9);
    full[0] = 0;  // start code
    std::vector<DmxRead> reads;
    uint64_t t = 1000000;
    for (int f = 0; f < 2; f++) {
        // Frames are told apart by time: 20 ms of silence begins a new one, while the 400 µs
        // between pieces does not.
        t += 20000;  // the break between frames
        size_t at = 0;
        for (size_t piece : {100, 100, 100, 100, 113}) {
            reads.push_back({t, Bytes(full.begin() + at, full.begin() + at + piece)});
            at += piece;
            t += 400;
        }
    }
    DmxFrameState state;
    int newFrames = 0;
    size_t channelBytes = 0;
    std::vector<HandedOver> out = frame(state, reads, 512, &newFrames, nullptr, &channelBytes);
    EXPECT_EQ(newFrames, 2);
    EXPECT_EQ(channelBytes, 2 * 512u);
    // Five pieces in each of two frames. The first piece gives 99 channels because its start code
    // is removed, so the offsets run 0, 99, 199, 299, 399.
    ASSERT_EQ(out.size(), 10u);
    Bytes assembled;
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(out[i].channel, assembled.size());
        assembled.insert(assembled.end(), out[i].bytes.begin(), out[i].bytes.end());
    }
    EXPECT_EQ(assembled, Bytes(full.begin() + 1, full.end()));

    // An input of 16 channels takes only those, but counts every byte.
    DmxFrameState small;
    channelBytes = 0;
    out = frame(small, reads, 16, nullptr, nullptr, &channelBytes);
    // The first piece of each frame already holds the 16 channels, so the other four hand over
    // nothing.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bytes, Bytes(full.begin() + 1, full.begin() + 17));
    EXPECT_EQ(channelBytes, 2 * 512u);
}

TEST(BridgeWireTest, DmxBreakWithoutStartCodeIsAFramingErrorAndAnEndlessStreamStaysBounded) {
    DmxFrameState state;
    int errors = 0;
    std::vector<HandedOver> out =
        frame(state, {{10000, Bytes{7, 1, 2}}, {20000, Bytes{0, 5, 6}}}, 512, nullptr, &errors);
    // The first read begins with 7 where start code 0 is due, so its bytes are dropped. The next
    // break starts afresh, and 5 and 6 come through.
    EXPECT_EQ(errors, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, (Bytes{5, 6}));

    // Bytes that keep coming without a break (a line with no breaks, a
    // stuck sender) run on past the frame: nothing more is taken, and the
    // frame position stays within the input.
    Bytes chunk(513, 1);
    for (uint64_t i = 0; i < 100000; i++) {
        DmxReadResult result = FrameDmxRead(state, 20001 + i, chunk.data(), chunk.size(), 512);
        ASSERT_EQ(result.kind, DmxReadResult::FrameContinued);
        // Two channels were taken before, so the first chunk fills the remaining 510 and later
        // ones find the frame full. The reads are 1 µs apart, too close to count as a break.
        ASSERT_EQ(result.count, i == 0 ? 510u : 0u);
    }
    // The position stops at the channel count although about 51 million bytes went by.
    EXPECT_EQ(state.position, 512u);
}

} // namespace
