#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>

// The 64-byte packets of V5 smart receivers: commands the string PRU shifts
// out ahead of the pixel data, and the replies receivers send back.
// docs/v5-receivers.md describes the bytes.
constexpr size_t TAVRIN_V5_PACKET_SIZE = 64;
// The bytes of a packet that go on the wire; the rest are zero.
constexpr size_t TAVRIN_V5_WIRE_SIZE = 57;

// Fills `out` (64 bytes) from a command object; false, with `out` left as
// it was, when the object is not a command the format can carry.
bool encodeTavrinV5Packet(const Json::Value& command, uint8_t* out);

// Turns the first 57 of `length` received bytes into a command or reply
// object; false when they are fewer, or not a packet of the format.
bool decodeTavrinV5Packet(const uint8_t* bytes, size_t length, Json::Value& out);
