/*
 * Builds E1.31, Art-Net and DDP datagrams as byte vectors and sends them through a UDP socket.
 * Length fields are worked out from the vector's size, so a packet is consistent by default; tests
 * then falsify one field through a declared length or by overwriting bytes with putBE16.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Datagrams as the senders of each protocol write them, built here
// independently of the bridge's decoders, plus a plain UDP sender.

using Bytes = std::vector<uint8_t>;

// Overwrites two bytes in place, high byte first. Nothing is checked or grown: `at` + 2 must lie
// within the vector.
inline void putBE16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

inline void putBE32(Bytes& b, size_t at, uint32_t v) {
    putBE16(b, at, uint16_t(v >> 16));
    putBE16(b, at + 2, uint16_t(v));
}

// An E1.31 data packet with its three layer lengths and the property count
// set as the standard asks.
inline Bytes E131Data(uint16_t universe, uint8_t sequenceNumber, const Bytes& channels, uint8_t startCode = 0) {
    Bytes b(126 + channels.size(), 0);
    putBE16(b, 0, 0x0010);
    memcpy(&b[4], "ASC-E1.17\0\0\0", 12);
    // Each layer length runs from its own field to the end of the packet. With 512 channels the
    // packet has 638 bytes and the lengths are 622, 600 and 523. They have 12 bits, so the total
    // must stay below 4 KiB.
    putBE16(b, 16, uint16_t(0x7000 | (b.size() - 16)));
    putBE32(b, 18, 4);
    putBE16(b, 38, uint16_t(0x7000 | (b.size() - 38)));
    putBE32(b, 40, 2);
    memcpy(&b[44], "bridge test", 11);
    b[108] = 100;
    b[111] = sequenceNumber;
    putBE16(b, 113, universe);
    putBE16(b, 115, uint16_t(0x7000 | (b.size() - 115)));
    b[117] = 2;
    b[118] = 0xA1;
    putBE16(b, 121, 1);
    // The start code counts as a property, so 512 channels declare 513.
    putBE16(b, 123, uint16_t(channels.size() + 1));
    b[125] = startCode;
    // With no channels the vector ends at 126, and b[126] would already be out of range.
    if (!channels.empty()) {
        memcpy(&b[126], channels.data(), channels.size());
    }
    return b;
}

// An extended packet; framing vector 1 is synchronization, 2 discovery.
inline Bytes E131Extended(uint32_t framingVector, uint16_t syncUniverse = 1) {
    Bytes b(49, 0);
    // Same preamble as a data packet, but root vector 8 in place of 4. The framing vector at byte
    // 40 then tells the extended kinds apart.
    putBE16(b, 0, 0x0010);
    memcpy(&b[4], "ASC-E1.17\0\0\0", 12);
    putBE16(b, 16, uint16_t(0x7000 | (b.size() - 16)));
    putBE32(b, 18, 8);
    putBE16(b, 38, uint16_t(0x7000 | (b.size() - 38)));
    putBE32(b, 40, framingVector);
    putBE16(b, 45, syncUniverse);
    return b;
}

inline Bytes ArtNetPacket(uint16_t opcode, size_t size) {
    Bytes b(size, 0);
    // Eight bytes include the literal's closing null, which belongs to the identifier.
    memcpy(&b[0], "Art-Net", 8);
    // Art-Net sends the opcode low byte first, unlike its version and the ArtDmx length: 0x5000
    // becomes 00 50.
    b[8] = uint8_t(opcode);
    b[9] = uint8_t(opcode >> 8);
    b[11] = 14;
    return b;
}

// `declaredLength` -1 declares the channels given.
inline Bytes ArtDmx(uint16_t portAddress, uint8_t sequenceNumber, const Bytes& channels, int declaredLength = -1) {
    Bytes b = ArtNetPacket(0x5000, 18 + channels.size());
    b[12] = sequenceNumber;
    // The port address is low byte first too, so 0x0123 is stored as 23 01.
    b[14] = uint8_t(portAddress);
    b[15] = uint8_t(portAddress >> 8);
    putBE16(b, 16, uint16_t(declaredLength < 0 ? channels.size() : size_t(declaredLength)));
    if (!channels.empty()) {
        memcpy(&b[18], channels.data(), channels.size());
    }
    return b;
}

inline Bytes ArtPoll() {
    return ArtNetPacket(0x2000, 14);
}

inline Bytes ArtSync() {
    return ArtNetPacket(0x5200, 14);
}

// Tests also fill this by position, so the order of the fields matters.
struct DdpOptions {
    uint8_t flags = 0x40;  // version 1
    uint8_t sequenceNumber = 0;
    uint8_t destination = 1;
    // Adds the four bytes and sets flag 0x10 together. Setting 0x10 in `flags` alone yields a
    // header that promises a time code it lacks.
    bool timecode = false;
    int declaredLength = -1;  // -1 declares the data given
};

inline Bytes Ddp(uint32_t offset, const Bytes& data, DdpOptions options = {}) {
    size_t header = options.timecode ? 14 : 10;
    Bytes b(header + data.size(), 0);
    b[0] = uint8_t(options.flags | (options.timecode ? 0x10 : 0));
    b[1] = options.sequenceNumber;
    b[2] = 1;
    b[3] = options.destination;
    putBE32(b, 4, offset);
    putBE16(b, 8, uint16_t(options.declaredLength < 0 ? data.size() : size_t(options.declaredLength)));
    if (options.timecode) {
        putBE32(b, 10, 0x12345678);
    }
    if (!data.empty()) {
        memcpy(&b[header], data.data(), data.size());
    }
    return b;
}

inline Bytes Pattern(size_t count, uint8_t seed) {
    Bytes b(count);
    for (size_t i = 0; i < count; i++) {
        // Steps of 7 modulo 256 visit every byte value before repeating, so shifted data shows up,
        // and two different seeds differ at every position.
        b[i] = uint8_t(seed + i * 7);
    }
    return b;
}

class UdpSender {
public:
    UdpSender() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UdpSender() { close(fd); }
    // The object owns its descriptor; a copy would close it a second time.
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    bool send(uint16_t port, const Bytes& datagram, const char* address = "127.0.0.1") const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address, &to.sin_addr);
        // True means the kernel accepted the whole datagram, not that it arrived.
        return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               ssize_t(datagram.size());
    }

private:
    int fd;
};
