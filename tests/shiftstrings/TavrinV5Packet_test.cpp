/*
 * Round-trips commands and replies between JSON and the V5 packet bytes, then feeds both
 * directions input they must refuse. Encoded commands are read back twice, by a separate reader
 * and by the codec's own decoder, so a mistake the encoder and decoder share still shows. The
 * refusal tests also check that the caller's buffer or value is as it was before the call.
 */
#include <gtest/gtest.h>

#include <array>

#include "base/json.h"
#include "non-gpl/TavrinV5Support/TavrinV5Packet.h"
#include "support/ShiftStringReader.h"

namespace {

// A text that does not parse marks the test as failed but does not stop it, because gtest's fatal
// ASSERT macros need a function returning void.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(text, value)) << text;
    return value;
}

// Every command the receiver support sends survives the trip through the
// encoder and an independent reader of the documented bytes, and through
// the codec's own decoder.
TEST(TavrinV5Packet, CommandsReadBackAsTheyWereEncoded) {
    // Values sit at the edges where they can: 8191 passes here while 8192 is refused in the next
    // test. Port 260 does not fit in one byte, so an encoder that kept only the low eight bits
    // would read back as port 4.
    const char* commands[] = {
        R"({"type": "config", "ports": [{"startChannels": [0, 0, 150, 300, 450, 600, 750, 8191]},
            {"startChannels": [0]}, {"startChannels": [0, 6, 9, 12]}, {"startChannels": [0]}]})",
        R"({"type": "query", "receiver": 5})",
        R"({"type": "toggleFuse", "receiver": 2, "port": 1})",
        R"({"type": "resetFuses", "receiver": 0, "port": 3})",
        R"({"type": "resetFuses"})",
        R"({"type": "number", "port": 260, "phase": 2})",
        R"({"type": "setFuses", "state": 1})",
        R"({"type": "pixelCount"})",
    };
    for (const char* text : commands) {
        SCOPED_TRACE(text);
        const Json::Value command = Parse(text);
        std::array<uint8_t, TAVRIN_V5_PACKET_SIZE> packet{};
        ASSERT_TRUE(encodeTavrinV5Packet(command, packet.data()));
        for (size_t i = TAVRIN_V5_WIRE_SIZE; i < packet.size(); i++) {
            EXPECT_EQ(packet[i], 0) << "byte " << i << " is not on the wire and must be zero";
        }
        EXPECT_EQ(shiftstrings::ReadV5Packet({packet.begin(), packet.end()}), command);
        Json::Value decoded;
        // The decoder gets just the wire bytes, so it must manage without the zero tail that the
        // reader above was given.
        ASSERT_TRUE(decodeTavrinV5Packet(packet.data(), TAVRIN_V5_WIRE_SIZE, decoded));
        EXPECT_EQ(decoded, command);
    }
}

TEST(TavrinV5Packet, CommandsOutsideTheFormatLeaveTheDestinationAlone) {
    // Several entries lie one step past something accepted above: port 4 after port 3, nine start
    // channels after eight, 8192 after 8191.
    const char* commands[] = {
        R"({"type": "dance"})",
        R"({"type": "query"})",
        R"({"type": "query", "receiver": "1"})",
        R"({"type": "toggleFuse", "receiver": 1, "port": 4})",
        R"({"type": "number", "port": 3, "phase": 0})",
        R"({"type": "setFuses", "state": 2})",
        R"({"type": "config", "ports": [{"startChannels": [0]}]})",
        R"({"type": "config", "ports": [{"startChannels": [0, 8192]}, {"startChannels": [0]},
            {"startChannels": [0]}, {"startChannels": [0]}]})",
        R"({"type": "config", "ports": [{"startChannels": [0, 1, 2, 3, 4, 5, 6, 7, 8]}, {"startChannels": [0]},
            {"startChannels": [0]}, {"startChannels": [0]}]})",
        R"({"type": "config", "ports": [{"startChannels": [1]}, {"startChannels": [0]},
            {"startChannels": [0]}, {"startChannels": [0]}]})",
        R"([1, 2])",
    };
    for (const char* text : commands) {
        SCOPED_TRACE(text);
        std::array<uint8_t, TAVRIN_V5_PACKET_SIZE> packet;
        // A nonzero fill exposes an encoder that clears the buffer before refusing, which a zeroed
        // array would hide.
        packet.fill(0x5C);
        EXPECT_FALSE(encodeTavrinV5Packet(Parse(text), packet.data()));
        EXPECT_EQ(packet[0], 0x5C);
        EXPECT_EQ(packet[63], 0x5C);
    }
}

TEST(TavrinV5Packet, RepliesDecodeWithTheirPortStates) {
    // Each braced group is one port: fuse on, fuse blown, current, pixel count. The two groups
    // give the numPorts of 2 expected below.
    const auto bytes = shiftstrings::ReplyBytes(8, 2, {{true, false, 350, 100}, {false, true, 0, 0}});
    Json::Value reply;
    ASSERT_TRUE(decodeTavrinV5Packet(bytes.data(), bytes.size(), reply));
    EXPECT_EQ(reply, Parse(R"({"type": "reply", "port": 8, "index": 2, "numPorts": 2, "dial": 0, "id": 0,
        "ports": [{"fuseOn": true, "fuseBlown": false, "current": 350, "pixelCount": 100},
                  {"fuseOn": false, "fuseBlown": true, "current": 0, "pixelCount": 0}]})"));

    Json::Value encoded = reply;
    std::array<uint8_t, TAVRIN_V5_PACKET_SIZE> packet{};
    ASSERT_TRUE(encodeTavrinV5Packet(encoded, packet.data()));
    // Covers bytes 0 to 56, so the checksum in byte 56 must be recomputed identically too.
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 57),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 57));
}

TEST(TavrinV5Packet, DamagedOrShortBytesDoNotDecode) {
    const auto good = shiftstrings::ReplyBytes(4, 0, {{true, false, 10, 5}});
    struct Case {
        const char* what;
        size_t byte;
        uint8_t value;
        size_t length;
    };
    // Byte 0 paired with its own good value means no change, so the last two cases fail on length
    // alone. A length of 56 stops just short of the checksum.
    const Case cases[] = {
        {"a flipped payload bit", 9, static_cast<uint8_t>(good[9] ^ 4), 64},
        {"a wrong magic", 0, 0x5A, 64},
        {"an unknown type", 1, 0x42, 64},
        {"more than four ports", 5, 5, 64},
        {"56 bytes", 0, good[0], 56},
        {"one byte", 0, good[0], 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = good;
        if (c.byte != 0 || c.value != good[0]) {
            const uint8_t old = bytes[c.byte];
            bytes[c.byte] = c.value;
            // Keep the checksum right unless the checksum is what is wrong.
            if (std::string(c.what) != "a flipped payload bit") {
                // Moves the checksum against the edit, modulo 256: a byte going from 1 to 5 lowers
                // it by 4. Otherwise a checksum mismatch alone could explain the refusal, and the
                // magic, type and port count checks would go unproven.
                bytes[56] = static_cast<uint8_t>(bytes[56] + old - c.value);
            }
        }
        // Starting from a string makes any write to the output visible, even one that only resets
        // it to null.
        Json::Value out = "untouched";
        EXPECT_FALSE(decodeTavrinV5Packet(bytes.data(), c.length, out));
        EXPECT_EQ(out, "untouched");
    }
}

} // namespace
