/*
 * Converts between JSON objects and fixed-size binary packets made of a magic byte, a type, a
 * payload and a checksum. Encoding looks the type name up in TYPE_NAMES, lets encodePayload check
 * and pack the fields into a zeroed local packet, then adds the checksum and copies the result
 * out. Decoding checks length, magic and checksum before decodePayload reads the fields by type.
 * Both directions hand over a result only on full success, so the helpers may stop halfway through
 * a payload.
 */
#include "TavrinV5Packet.h"

#include <array>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t MAGIC = 0xA5;
constexpr size_t TYPE = 1;
constexpr size_t PAYLOAD = 2;
// The last wire byte, at offset 56, which leaves 54 bytes for the payload at offsets 2 to 55.
constexpr size_t CHECKSUM = TAVRIN_V5_WIRE_SIZE - 1;
constexpr uint8_t ALL_RECEIVERS = 0xFF;
constexpr int CONFIG_PORTS = 4;
// Start channels after the leading 0, which every list has and the packet
// leaves out: room for six receivers' starts and the total, each in 13 bits
// (a port has at most 1600 nodes of 4 channels), after a 4-bit count.
constexpr Json::ArrayIndex CONFIG_STARTS = 7;
constexpr int COUNT_BITS = 4;
constexpr int START_BITS = 13;
// The count and seven starts need 4 + 7 * 13 = 95 bits, which fit in these 96. Four ports take 48
// payload bytes.
constexpr size_t CONFIG_PORT_BYTES = 12;
constexpr int REPLY_PORTS = 4;
constexpr size_t REPLY_PORT_BYTES = 5;

enum Type : uint8_t {
    CONFIG = 1,
    QUERY = 2,
    TOGGLE_FUSE = 3,
    RESET_FUSES = 4,
    NUMBER = 5,
    SET_FUSES = 6,
    PIXEL_COUNT = 7,
    REPLY = 0x80,
};

struct TypeName {
    Type type;
    const char* name;
};
// Both directions search this table, so a new type needs a row here as well as a case in
// encodePayload and decodePayload.
constexpr TypeName TYPE_NAMES[] = {{CONFIG, "config"},         {QUERY, "query"},         {TOGGLE_FUSE, "toggleFuse"},
                                   {RESET_FUSES, "resetFuses"}, {NUMBER, "number"},       {SET_FUSES, "setFuses"},
                                   {PIXEL_COUNT, "pixelCount"}, {REPLY, "reply"}};

uint8_t checksum(const uint8_t* packet) {
    uint8_t sum = 0;
    for (size_t i = 0; i < CHECKSUM; i++) {
        sum = static_cast<uint8_t>(sum + packet[i]);
    }
    // The negated sum makes all 57 wire bytes add up to 0 modulo 256: a sum of 0x30 gives 0xD0,
    // and a sum of 0 gives 0.
    return static_cast<uint8_t>(0x100 - sum);
}

// Reads an int field within [0, limit]; false when absent, not an int or
// outside.
bool field(const Json::Value& object, const char* key, int limit, int& value) {
    const Json::Value& v = object[key];
    // The type test comes first because asInt throws on a value it can't convert. `value` stays
    // unset on failure, so callers must not read it then.
    if (!v.isInt() || v.asInt() < 0 || v.asInt() > limit) {
        return false;
    }
    value = v.asInt();
    return true;
}

// High byte first, the order get16 expects.
void put16(uint8_t* at, int value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
int get16(const uint8_t* at) { return (at[0] << 8) | at[1]; }

// Most significant bit first, within CONFIG_PORT_BYTES.
class BitWriter {
public:
    explicit BitWriter(uint8_t* at) : at(at) {}
    void put(int value, int bits) {
        for (int b = bits - 1; b >= 0; b--, position++) {
            if ((value >> b) & 1) {
                // Only one bits are written, so the target must start out zeroed, as the packet in
                // encodeTavrinV5Packet does. Putting 2 in 4 bits and then 100 in 13 bits gives the
                // bytes 0x20 0x32 and a following zero bit.
                at[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
            }
        }
    }

private:
    uint8_t* at;
    size_t position = 0;
};
class BitReader {
public:
    // Must be read with the same widths in the same order as the writer used, since the stream
    // holds no field boundaries.
    explicit BitReader(const uint8_t* at) : at(at) {}
    int get(int bits) {
        int value = 0;
        for (int b = 0; b < bits; b++, position++) {
            value = (value << 1) | ((at[position / 8] >> (7 - position % 8)) & 1);
        }
        return value;
    }

private:
    const uint8_t* at;
    size_t position = 0;
};

// Needs exactly four ports; one with nothing to configure still has to bring the list [0], which
// is packed as count 0.
bool encodeConfig(const Json::Value& command, uint8_t* payload) {
    const Json::Value& ports = command["ports"];
    if (!ports.isArray() || ports.size() != CONFIG_PORTS) {
        return false;
    }
    for (Json::ArrayIndex p = 0; p < CONFIG_PORTS; p++) {
        const Json::Value& starts = ports[p]["startChannels"];
        // The empty test guards starts[0] and the size() - 1 below, which would wrap round. At
        // most eight entries pass, the leading 0 and seven packed starts.
        if (!starts.isArray() || starts.empty() || starts.size() > CONFIG_STARTS + 1 || !starts[0].isInt() ||
            starts[0].asInt() != 0) {
            return false;
        }
        BitWriter port(payload + p * CONFIG_PORT_BYTES);
        port.put(static_cast<int>(starts.size() - 1), COUNT_BITS);
        for (Json::ArrayIndex s = 1; s < starts.size(); s++) {
            // A larger value would lose its top bits in put and decode as a different start, so
            // 8191 is the highest accepted.
            if (!starts[s].isInt() || starts[s].asInt() < 0 || starts[s].asInt() >= (1 << START_BITS)) {
                return false;
            }
            port.put(starts[s].asInt(), START_BITS);
        }
    }
    return true;
}

// Lays out seven fixed bytes, then five for each port: flags, current and pixel count. Four ports
// end at payload byte 27.
bool encodeReply(const Json::Value& reply, uint8_t* payload) {
    int port, index, numPorts, dial, id;
    if (!field(reply, "port", 0xFFFF, port) || !field(reply, "index", 0xFF, index) ||
        !field(reply, "numPorts", REPLY_PORTS, numPorts) || !field(reply, "dial", 0xFF, dial) ||
        !field(reply, "id", 0xFFFF, id)) {
        return false;
    }
    put16(payload, port);
    payload[2] = static_cast<uint8_t>(index);
    payload[3] = static_cast<uint8_t>(numPorts);
    payload[4] = static_cast<uint8_t>(dial);
    put16(payload + 5, id);
    for (int i = 0; i < numPorts; i++) {
        // With fewer entries than numPorts this yields a null value, whose isBool tests fail, so a
        // short list is rejected. Entries beyond numPorts are ignored.
        const Json::Value& state = reply["ports"][i];
        int current, pixels;
        if (!state["fuseOn"].isBool() || !state["fuseBlown"].isBool() || !field(state, "current", 0xFFFF, current) ||
            !field(state, "pixelCount", 0xFFFF, pixels)) {
            return false;
        }
        uint8_t* at = payload + 7 + i * REPLY_PORT_BYTES;
        at[0] = static_cast<uint8_t>((state["fuseOn"].asBool() ? 1 : 0) | (state["fuseBlown"].asBool() ? 2 : 0));
        put16(at + 1, current);
        put16(at + 3, pixels);
    }
    return true;
}

// Writes only the bytes its type uses; the others keep the zeros of the caller's packet.
bool encodePayload(Type type, const Json::Value& command, uint8_t* payload) {
    int a, b;
    switch (type) {
        case CONFIG:
            return encodeConfig(command, payload);
        case QUERY:
            // The limit of 0xFE keeps 0xFF free, which stands for all receivers in a reset packet.
            if (!field(command, "receiver", 0xFE, a)) {
                return false;
            }
            payload[0] = static_cast<uint8_t>(a);
            return true;
        case TOGGLE_FUSE:
        case RESET_FUSES:
            // A reset that names no receiver goes to all of them and needs no port. Once a
            // receiver is named, the port is required, as it is for a toggle.
            if (type == RESET_FUSES && !command.isMember("receiver")) {
                payload[0] = ALL_RECEIVERS;
                return true;
            }
            if (!field(command, "receiver", 0xFE, a) || !field(command, "port", 3, b)) {
                return false;
            }
            payload[0] = static_cast<uint8_t>(a);
            payload[1] = static_cast<uint8_t>(b);
            return true;
        case NUMBER:
            // field accepts 0 as well, so the extra test narrows the phase to 1 or 2.
            if (!field(command, "port", 0xFFFF, a) || !field(command, "phase", 2, b) || b == 0) {
                return false;
            }
            put16(payload, a);
            payload[2] = static_cast<uint8_t>(b);
            return true;
        case SET_FUSES:
            if (!field(command, "state", 1, a)) {
                return false;
            }
            payload[0] = static_cast<uint8_t>(a);
            return true;
        case PIXEL_COUNT:
            return true;
        case REPLY:
            return encodeReply(command, payload);
    }
    return false;
}

bool decodeConfig(const uint8_t* payload, Json::Value& out) {
    for (int p = 0; p < CONFIG_PORTS; p++) {
        BitReader port(payload + p * CONFIG_PORT_BYTES);
        const int count = port.get(COUNT_BITS);
        // The 4-bit count can hold up to 15, but eight starts would already need 108 bits and run
        // past this port's 12 bytes.
        if (count > static_cast<int>(CONFIG_STARTS)) {
            return false;
        }
        Json::Value starts(Json::arrayValue);
        // Puts back the leading 0 that encodeConfig left out, so count 2 gives a list of three
        // entries.
        starts.append(0);
        for (int s = 0; s < count; s++) {
            starts.append(port.get(START_BITS));
        }
        out["ports"][p]["startChannels"] = starts;
    }
    return true;
}

bool decodeReply(const uint8_t* payload, Json::Value& out) {
    out["port"] = get16(payload);
    out["index"] = payload[2];
    out["numPorts"] = payload[3];
    out["dial"] = payload[4];
    out["id"] = get16(payload + 5);
    out["ports"] = Json::arrayValue;
    // Relies on decodePayload having limited payload[3] to REPLY_PORTS; a larger count would read
    // past the packet.
    for (int i = 0; i < payload[3]; i++) {
        const uint8_t* at = payload + 7 + i * REPLY_PORT_BYTES;
        Json::Value state;
        state["fuseOn"] = (at[0] & 1) != 0;
        state["fuseBlown"] = (at[0] & 2) != 0;
        state["current"] = get16(at + 1);
        state["pixelCount"] = get16(at + 3);
        out["ports"].append(state);
    }
    return true;
}

bool decodePayload(Type type, const uint8_t* payload, Json::Value& out) {
    switch (type) {
        case CONFIG:
            return decodeConfig(payload, out);
        case QUERY:
            out["receiver"] = payload[0];
            return true;
        case TOGGLE_FUSE:
        case RESET_FUSES:
            // A reset for all receivers comes back without receiver and port, the form
            // encodePayload takes.
            if (payload[0] != ALL_RECEIVERS) {
                out["receiver"] = payload[0];
                out["port"] = payload[1];
            }
            // Only a reset may address all receivers, so a toggle with 0xFF is refused.
            return type == RESET_FUSES || payload[0] != ALL_RECEIVERS;
        case NUMBER:
            out["port"] = get16(payload);
            out["phase"] = payload[2];
            return true;
        case SET_FUSES:
            out["state"] = payload[0];
            return true;
        case PIXEL_COUNT:
            return true;
        case REPLY:
            // The count is tested before decodeReply uses it as its loop bound.
            return payload[3] <= REPLY_PORTS && decodeReply(payload, out);
    }
    return false;
}

} // namespace

bool encodeTavrinV5Packet(const Json::Value& command, uint8_t* out) {
    if (!command.isObject() || !command["type"].isString()) {
        return false;
    }
    const std::string name = command["type"].asString();
    for (const TypeName& entry : TYPE_NAMES) {
        if (name != entry.name) {
            continue;
        }
        // Built in a local array so that `out` stays untouched when a field is rejected. The zero
        // fill also supplies the unused payload and the seven bytes after the checksum.
        std::array<uint8_t, TAVRIN_V5_PACKET_SIZE> packet{};
        packet[0] = MAGIC;
        packet[TYPE] = entry.type;
        if (!encodePayload(entry.type, command, packet.data() + PAYLOAD)) {
            return false;
        }
        packet[CHECKSUM] = checksum(packet.data());
        memcpy(out, packet.data(), packet.size());
        return true;
    }
    return false;
}

bool decodeTavrinV5Packet(const uint8_t* bytes, size_t length, Json::Value& out) {
    // The length test must come first, since the others read up to byte 56.
    if (length < TAVRIN_V5_WIRE_SIZE || bytes[0] != MAGIC || checksum(bytes) != bytes[CHECKSUM]) {
        return false;
    }
    for (const TypeName& entry : TYPE_NAMES) {
        if (bytes[TYPE] != entry.type) {
            continue;
        }
        Json::Value object(Json::objectValue);
        object["type"] = entry.name;
        if (!decodePayload(entry.type, bytes + PAYLOAD, object)) {
            return false;
        }
        // Assigned only after the whole payload decoded, so a failed call leaves the caller's
        // object as it was.
        out = object;
        return true;
    }
    return false;
}
