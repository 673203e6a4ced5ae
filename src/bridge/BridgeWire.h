#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Decoders of what the input bridge receives: E1.31, Art-Net and DDP
// datagrams and the bytes of a serial DMX line. They keep no state and read
// only within the length they are given, so a short datagram, or one whose
// declared lengths reach past its end, comes back as Malformed instead of
// being read beyond what arrived.
namespace BridgeWire {

constexpr uint16_t E131_PORT = 5568;
constexpr uint16_t ARTNET_PORT = 6454;
constexpr uint16_t DDP_PORT = 4048;

// ---- E1.31 ----

enum class E131Kind {
    Data,             // a DMX data packet with start code 0
    Sync,             // an extended packet with the synchronization vector
    BadStartCode,     // a data packet with another start code
    UnknownExtended,  // an extended packet of another kind (discovery, ...)
    UnknownVector,    // a root vector that is neither data nor extended
    Malformed,        // too short, or a declared length beyond the datagram
};

struct E131Packet {
    E131Kind kind = E131Kind::Malformed;
    uint8_t rootVector = 0;  // byte 21
    // BadStartCode: the start code; UnknownExtended: the framing vector's
    // last byte; UnknownVector: the start code byte when the datagram has one.
    uint8_t code = 0;
    uint8_t sequence = 0;
    uint16_t universe = 0;
    // Low 12 bits of the root layer's flags and length, which is what the
    // bridge counts for packets of universes it does not serve.
    uint16_t rootLength = 0;
    const uint8_t* channels = nullptr;
    size_t channelCount = 0;  // as declared, and known to lie in the datagram
};

E131Packet DecodeE131(const uint8_t* datagram, size_t length);

// Whether sequence number `received` after `last` shows a lost or reordered
// packet; 255 may be followed by 0 or 1.
bool IsE131SequenceError(int last, int received);

// ---- Art-Net ----

constexpr uint16_t ARTNET_OP_POLL = 0x2000;
constexpr uint16_t ARTNET_OP_POLL_REPLY = 0x2100;
constexpr uint16_t ARTNET_OP_DMX = 0x5000;
constexpr uint16_t ARTNET_OP_SYNC = 0x5200;
constexpr uint8_t ARTNET_PROTOCOL_VERSION = 14;

enum class ArtNetHeaderKind {
    NotArtNet,     // no "Art-Net" identifier: some other protocol
    Malformed,     // the identifier, but too short for the header
    OtherVersion,  // a protocol version the bridge does not serve
    Valid,
};

struct ArtNetHeader {
    ArtNetHeaderKind kind = ArtNetHeaderKind::NotArtNet;
    uint16_t opcode = 0;
};

ArtNetHeader DecodeArtNetHeader(const uint8_t* datagram, size_t length);

struct ArtDmxPacket {
    bool valid = false;  // false: too short, or the length field lies
    uint8_t sequence = 0;
    uint16_t universe = 0;  // the 15-bit port address
    const uint8_t* channels = nullptr;
    size_t channelCount = 0;
};

// Expects a datagram whose header names ArtDmx.
ArtDmxPacket DecodeArtDmx(const uint8_t* datagram, size_t length);

constexpr size_t ARTPOLL_REPLY_SIZE = 240;

// The reply without the node's address; SetArtPollReplyAddress fills that in
// for each interface a copy goes out on. `name` is cut to fit both names.
void BuildArtPollReply(uint8_t (&reply)[ARTPOLL_REPLY_SIZE], const std::string& name, uint8_t majorVersion,
                       uint8_t minorVersion);
// `address` in network order.
void SetArtPollReplyAddress(uint8_t (&reply)[ARTPOLL_REPLY_SIZE], uint32_t address);

// ---- DDP ----

constexpr uint8_t DDP_FLAG_PUSH = 0x01;
constexpr uint8_t DDP_FLAG_QUERY = 0x02;
constexpr uint8_t DDP_FLAG_TIMECODE = 0x10;
constexpr uint8_t DDP_ID_DISPLAY = 1;
constexpr uint8_t DDP_ID_CONFIG = 250;
constexpr uint8_t DDP_ID_STATUS = 251;

enum class DdpKind {
    Data,           // display data (destination 1)
    ConfigQuery,
    StatusQuery,
    OtherDestination,
    Malformed,      // too short, or the data length reaches past the datagram
};

struct DdpPacket {
    DdpKind kind = DdpKind::Malformed;
    uint8_t flags = 0;
    uint8_t destination = 0;
    uint8_t sequence = 0;  // 1-15, 0 when the sender does not number packets
    uint32_t offset = 0;   // 0-based channel of the first data byte
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    bool push() const { return (flags & DDP_FLAG_PUSH) != 0; }
};

DdpPacket DecodeDdp(const uint8_t* datagram, size_t length);

// Sequence numbers run 1-15 and wrap to 1; `last` 0 means none seen yet.
bool IsDdpSequenceError(int last, int received);

// ---- Serial DMX ----

// A frame is a start code and at most 512 channels.
constexpr size_t DMX_FRAME_BYTES = 513;
// Reads closer together than this belong to one frame; a longer pause is
// the break before the next one.
constexpr uint64_t DMX_FRAME_GAP_US = 3000;

// Where one serial DMX input stands within the stream.
struct DmxFrameState {
    uint64_t lastReadUs = 0;
    // Channel bytes of the current frame so far; it stops growing at the
    // input's channel count, past which nothing more is taken.
    uint32_t position = 0;
};

struct DmxReadResult {
    enum Kind { NewFrame, FrameContinued, FramingError } kind = FramingError;
    // The channels to hand over: `count` bytes from `data` belong at the
    // input's channel `channelOffset` (0 for a new frame).
    const uint8_t* data = nullptr;
    size_t count = 0;
    uint32_t channelOffset = 0;
    // Channel bytes the read carried (all of them, also those past the
    // input's channel count); 0 for a framing error.
    size_t channelBytes = 0;
};

// Frames one read of `n` bytes (at most DMX_FRAME_BYTES) that arrived at
// `nowUs`, for an input that takes `channelCount` channels.
DmxReadResult FrameDmxRead(DmxFrameState& state, uint64_t nowUs, const uint8_t* data, size_t n,
                           uint32_t channelCount);

} // namespace BridgeWire
