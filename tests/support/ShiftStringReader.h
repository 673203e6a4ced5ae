// Reads what the BBShiftString output leaves for its PRUs, from the layouts
// in docs/shift-strings.md and docs/v5-receivers.md alone: string bytes out
// of frame rows, and V5 packets out of packet rows into command objects.

#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace shiftstrings {

// Byte k of string (pin, index) is spread over row k: bit b sits in bit
// `pin` of byte (7 - b) * 8 + index.
inline std::vector<uint8_t> StringBytes(const std::vector<uint8_t>& rows, int pin, int index, size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < count && (k + 1) * 64 <= rows.size(); k++) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; b++) {
            if (rows[k * 64 + (7 - b) * 8 + index] & (1u << pin)) {
                byte |= static_cast<uint8_t>(1u << b);
            }
        }
        bytes.push_back(byte);
    }
    return bytes;
}

// The 57 wire bytes of the packet that slot (pin, index) gets from packet
// rows: each row's byte is sent bit-reversed, and inverted on an inverted
// port.
inline std::vector<uint8_t> PacketBytes(const std::vector<uint8_t>& rows, int pin, int index, bool inverted = false) {
    std::vector<uint8_t> bytes = StringBytes(rows, pin, index, 57);
    for (uint8_t& byte : bytes) {
        uint8_t reversed = 0;
        for (int b = 0; b < 8; b++) {
            if (byte & (1u << b)) {
                reversed |= static_cast<uint8_t>(0x80u >> b);
            }
        }
        byte = inverted ? static_cast<uint8_t>(~reversed) : reversed;
    }
    return bytes;
}

// The object of a packet's wire bytes; null when they are no packet (all
// zero, a wrong checksum or magic).
inline Json::Value ReadV5Packet(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 57 || bytes[0] != 0xA5) {
        return Json::nullValue;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < 57; i++) {
        sum += bytes[i];
    }
    if (sum % 256 != 0) {
        return Json::nullValue;
    }
    const uint8_t* p = bytes.data() + 2;
    auto u16 = [&](int at) { return (p[at] << 8) | p[at + 1]; };
    Json::Value out;
    switch (bytes[1]) {
        case 1: {
            out["type"] = "config";
            for (int port = 0; port < 4; port++) {
                // 12 bytes of bits, most significant first.
                auto bit = [&](int n) { return (p[port * 12 + n / 8] >> (7 - n % 8)) & 1; };
                auto bits = [&](int from, int width) {
                    int v = 0;
                    for (int i = 0; i < width; i++) {
                        v = v * 2 + bit(from + i);
                    }
                    return v;
                };
                Json::Value starts(Json::arrayValue);
                starts.append(0);
                for (int s = 0; s < bits(0, 4); s++) {
                    starts.append(bits(4 + 13 * s, 13));
                }
                out["ports"][port]["startChannels"] = starts;
            }
            break;
        }
        case 2:
            out["type"] = "query";
            out["receiver"] = p[0];
            break;
        case 3:
        case 4:
            out["type"] = bytes[1] == 3 ? "toggleFuse" : "resetFuses";
            if (p[0] != 0xFF) {
                out["receiver"] = p[0];
                out["port"] = p[1];
            }
            break;
        case 5:
            out["type"] = "number";
            out["port"] = u16(0);
            out["phase"] = p[2];
            break;
        case 6:
            out["type"] = "setFuses";
            out["state"] = p[0];
            break;
        case 7:
            out["type"] = "pixelCount";
            break;
        default:
            return Json::nullValue;
    }
    return out;
}

// A reply's wire bytes (docs/v5-receivers.md), for the listener to send.
struct ReceiverPortState {
    bool fuseOn;
    bool fuseBlown;
    int current;
    int pixelCount;
};
inline std::vector<uint8_t> ReplyBytes(int port, int index, const std::vector<ReceiverPortState>& ports) {
    std::vector<uint8_t> bytes(64, 0);
    bytes[0] = 0xA5;
    bytes[1] = 0x80;
    bytes[2] = static_cast<uint8_t>(port >> 8);
    bytes[3] = static_cast<uint8_t>(port);
    bytes[4] = static_cast<uint8_t>(index);
    bytes[5] = static_cast<uint8_t>(ports.size());
    for (size_t i = 0; i < ports.size(); i++) {
        uint8_t* at = bytes.data() + 9 + 5 * i;
        at[0] = static_cast<uint8_t>((ports[i].fuseOn ? 1 : 0) | (ports[i].fuseBlown ? 2 : 0));
        at[1] = static_cast<uint8_t>(ports[i].current >> 8);
        at[2] = static_cast<uint8_t>(ports[i].current);
        at[3] = static_cast<uint8_t>(ports[i].pixelCount >> 8);
        at[4] = static_cast<uint8_t>(ports[i].pixelCount);
    }
    unsigned sum = 0;
    for (size_t i = 0; i < 56; i++) {
        sum += bytes[i];
    }
    bytes[56] = static_cast<uint8_t>((256 - sum % 256) % 256);
    return bytes;
}

} // namespace shiftstrings
