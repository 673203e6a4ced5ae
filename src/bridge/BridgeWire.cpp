/*
 * Turns raw datagrams and serial reads into small result structs, checking each length before the
 * bytes it covers are read. Results start out as malformed or invalid, so an early return needs no
 * further marking, and the kind is set once the checks for it have passed. Channel pointers lead
 * into the caller's buffer and live only as long as it does. The sequence checks are pure
 * functions of two numbers, and the serial framing keeps its place in a state that the caller
 * owns.
 */
#include "bridge/BridgeWire.h"

#include <algorithm>
#include <cstring>

namespace BridgeWire {

namespace {
// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `p`
// matters.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// E1.31 offsets.
constexpr size_t E131_ROOT_FLAGS_LENGTH = 16;
constexpr size_t E131_ROOT_VECTOR_LAST = 21;
constexpr size_t E131_FRAMING_VECTOR_LAST = 43;
constexpr size_t E131_SEQUENCE = 111;
constexpr size_t E131_UNIVERSE = 113;
constexpr size_t E131_PROPERTY_COUNT = 123;
constexpr size_t E131_START_CODE = 125;
constexpr size_t E131_CHANNELS = 126;
constexpr uint8_t E131_VECTOR_DATA = 4;
constexpr uint8_t E131_VECTOR_EXTENDED = 8;
constexpr uint8_t E131_EXTENDED_SYNC = 1;

constexpr char ARTNET_ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
constexpr size_t ARTNET_HEADER = 12;
constexpr size_t ARTDMX_CHANNELS = 18;

constexpr size_t DDP_HEADER = 10;
constexpr size_t DDP_HEADER_WITH_TIMECODE = 14;
} // namespace

// Fields are filled in as they are reached, so a Malformed result may still carry the root length
// and vector. A full packet of 638 bytes has a root length of 622 (16 + 622 = 638) and a property
// count of 513 (125 + 513 = 638), which gives 512 channels.
E131Packet DecodeE131(const uint8_t* datagram, size_t length) {
    E131Packet packet;
    if (length <= E131_ROOT_VECTOR_LAST) {
        return packet;
    }
    packet.rootLength = be16(datagram + E131_ROOT_FLAGS_LENGTH) & 0x0FFF;
    packet.rootVector = datagram[E131_ROOT_VECTOR_LAST];
    // The root layer's length runs from its own field to the end of the packet.
    if (E131_ROOT_FLAGS_LENGTH + packet.rootLength > length) {
        return packet;
    }
    if (packet.rootVector == E131_VECTOR_DATA) {
        if (length <= E131_START_CODE) {
            return packet;
        }
        packet.sequence = datagram[E131_SEQUENCE];
        packet.universe = be16(datagram + E131_UNIVERSE);
        packet.code = datagram[E131_START_CODE];
        // Decided before the property count is looked at, so a packet with another start code has
        // its universe and sequence but no channels.
        if (packet.code != 0) {
            packet.kind = E131Kind::BadStartCode;
            return packet;
        }
        // The property count covers the start code and the channels.
        size_t properties = be16(datagram + E131_PROPERTY_COUNT);
        // Zero is refused because the start code itself is counted, and the subtraction below
        // would wrap. A count of 1 is a valid packet without channels.
        if (properties == 0 || E131_START_CODE + properties > length) {
            return packet;
        }
        packet.channels = datagram + E131_CHANNELS;
        packet.channelCount = properties - 1;
        packet.kind = E131Kind::Data;
    } else if (packet.rootVector == E131_VECTOR_EXTENDED) {
        if (length <= E131_FRAMING_VECTOR_LAST) {
            return packet;
        }
        packet.code = datagram[E131_FRAMING_VECTOR_LAST];
        packet.kind = packet.code == E131_EXTENDED_SYNC ? E131Kind::Sync : E131Kind::UnknownExtended;
    } else {
        packet.code = length > E131_START_CODE ? datagram[E131_START_CODE] : 0;
        packet.kind = E131Kind::UnknownVector;
    }
    return packet;
}

// After 7 only 8 is in order; a repeated 7 or a jump to 9 is an error.
bool IsE131SequenceError(int last, int received) {
    if (last == 255) {
        return received > 1;
    }
    return received != last + 1;
}

ArtNetHeader DecodeArtNetHeader(const uint8_t* datagram, size_t length) {
    ArtNetHeader header;
    if (length < sizeof(ARTNET_ID) || memcmp(datagram, ARTNET_ID, sizeof(ARTNET_ID)) != 0) {
        return header;
    }
    if (length < ARTNET_HEADER) {
        header.kind = ArtNetHeaderKind::Malformed;
        return header;
    }
    // The opcode is sent low byte first, unlike the length in ArtDmx: bytes 0x00 0x50 give 0x5000.
    header.opcode = static_cast<uint16_t>(datagram[8] | datagram[9] << 8);
    header.kind = datagram[11] == ARTNET_PROTOCOL_VERSION ? ArtNetHeaderKind::Valid : ArtNetHeaderKind::OtherVersion;
    return header;
}

ArtDmxPacket DecodeArtDmx(const uint8_t* datagram, size_t length) {
    ArtDmxPacket packet;
    if (length < ARTDMX_CHANNELS) {
        return packet;
    }
    packet.sequence = datagram[12];
    // The port address has its low byte first and 15 bits in all: byte 14 = 2 and byte 15 = 1 give
    // 1 * 256 + 2 = 258. The length after it is high byte first, so 0x02 0x00 means 512 channels
    // and needs a datagram of at least 18 + 512 = 530 bytes.
    packet.universe = static_cast<uint16_t>((datagram[15] & 0x7F) << 8 | datagram[14]);
    size_t count = static_cast<size_t>((datagram[16] & 0x7F) << 8 | datagram[17]);
    if (ARTDMX_CHANNELS + count > length) {
        return packet;
    }
    packet.channels = datagram + ARTDMX_CHANNELS;
    packet.channelCount = count;
    packet.valid = true;
    return packet;
}

// Leaves the address at bytes 10 to 13 zero for SetArtPollReplyAddress, so one built reply can be
// readdressed for each interface. The port goes out low byte first: 6454 is 0x1936, sent as 0x36
// 0x19.
void BuildArtPollReply(uint8_t (&reply)[ARTPOLL_REPLY_SIZE], const std::string& name, uint8_t majorVersion,
                       uint8_t minorVersion) {
    constexpr size_t SHORT_NAME = 26, SHORT_NAME_SIZE = 18;
    constexpr size_t LONG_NAME = 44, LONG_NAME_SIZE = 64;
    memset(reply, 0, sizeof(reply));
    memcpy(reply, ARTNET_ID, sizeof(ARTNET_ID));
    reply[8] = ARTNET_OP_POLL_REPLY & 0xFF;
    reply[9] = ARTNET_OP_POLL_REPLY >> 8;
    reply[14] = ARTNET_PORT & 0xFF;
    reply[15] = ARTNET_PORT >> 8;
    reply[16] = majorVersion;
    reply[17] = minorVersion;
    // Both names keep a terminating zero byte, which the memset provides.
    memcpy(reply + SHORT_NAME, name.data(), std::min(name.size(), SHORT_NAME_SIZE - 1));
    memcpy(reply + LONG_NAME, name.data(), std::min(name.size(), LONG_NAME_SIZE - 1));
    reply[172] = 0;
    reply[173] = 4;  // ports
    memset(reply + 174, 0xC0, 4);  // each port: DMX512 input and output
}

void SetArtPollReplyAddress(uint8_t (&reply)[ARTPOLL_REPLY_SIZE], uint32_t address) {
    // The address is already in network order, so its bytes are copied as they lie in memory.
    memcpy(reply + 10, &address, sizeof(address));
}

// Four bytes are enough to tell the destination, so queries are recognised even when they are
// shorter than a full header. For these only the flags, destination and kind are set.
DdpPacket DecodeDdp(const uint8_t* datagram, size_t length) {
    DdpPacket packet;
    if (length < 4) {
        return packet;
    }
    packet.flags = datagram[0];
    packet.destination = datagram[3];
    if (packet.destination != DDP_ID_DISPLAY) {
        bool query = (packet.flags & DDP_FLAG_QUERY) != 0;
        if (query && packet.destination == DDP_ID_CONFIG) {
            packet.kind = DdpKind::ConfigQuery;
        } else if (query && packet.destination == DDP_ID_STATUS) {
            packet.kind = DdpKind::StatusQuery;
        } else {
            packet.kind = DdpKind::OtherDestination;
        }
        return packet;
    }
    // A time code adds four bytes between the fixed fields and the data, so the data starts at
    // byte 14 instead of 10.
    size_t header = (packet.flags & DDP_FLAG_TIMECODE) ? DDP_HEADER_WITH_TIMECODE : DDP_HEADER;
    if (length < header) {
        return packet;
    }
    size_t dataLength = be16(datagram + 8);
    if (header + dataLength > length) {
        return packet;
    }
    packet.sequence = datagram[1] & 0x0F;
    // The offset is the sender's full 32-bit value. Only the data length is checked here, so
    // whoever writes the channels has to bound the offset.
    packet.offset = be32(datagram + 4);
    packet.data = datagram + header;
    packet.dataLength = dataLength;
    packet.kind = DdpKind::Data;
    return packet;
}

// 15 followed by 1 is in order, and so is 4 followed by 5; 1 after anything else but 15 counts as
// an error, unless nothing was seen before.
bool IsDdpSequenceError(int last, int received) {
    if (last == 0) {
        return false;
    }
    if (received == 1) {
        return last != 15;
    }
    return received != last + 1;
}

// For an input of 100 channels, a first read of 65 bytes after a break gives 64 channels at offset
// 0. A second read of 65 bytes soon after gives the 36 that still fit, at offset 64, while
// channelBytes reports all 65. Later reads of that frame are counted but hand over no data.
DmxReadResult FrameDmxRead(DmxFrameState& state, uint64_t nowUs, const uint8_t* data, size_t n,
                           uint32_t channelCount) {
    // A clock reading earlier than the last one counts as no gap, where the unsigned subtraction
    // would give a huge one.
    uint64_t gap = nowUs >= state.lastReadUs ? nowUs - state.lastReadUs : 0;
    state.lastReadUs = nowUs;
    DmxReadResult result;
    if (n == 0) {
        result.kind = DmxReadResult::FrameContinued;
        return result;
    }
    n = std::min(n, DMX_FRAME_BYTES);
    if (gap > DMX_FRAME_GAP_US && data[0] == 0) {
        // The start code after a break: the read holds the first channels.
        result.kind = DmxReadResult::NewFrame;
        result.data = data + 1;
        result.channelBytes = n - 1;
        result.count = std::min<size_t>(n - 1, channelCount);
        state.position = static_cast<uint32_t>(result.count);
        return result;
    }
    if (gap >= DMX_FRAME_GAP_US) {
        result.kind = DmxReadResult::FramingError;
        return result;
    }
    result.kind = DmxReadResult::FrameContinued;
    result.channelBytes = n;
    uint32_t position = state.position;
    if (position < channelCount) {
        result.data = data;
        result.channelOffset = position;
        result.count = std::min<size_t>(n, channelCount - position);
        state.position = position + static_cast<uint32_t>(result.count);
    }
    return result;
}

} // namespace BridgeWire
