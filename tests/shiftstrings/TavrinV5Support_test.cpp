// The receiver support on its own: which packet each chain gets in each
// frame, the mux pins, user fuse requests and the config packet of a short
// chain. Packets are read back with the independent reader of
// docs/v5-receivers.md.

#include <gtest/gtest.h>

#include "OutputMonitor.h"
#include "ShiftStringRig.h"
#include "non-gpl/TavrinV5Support/TavrinV5Support.h"

namespace shiftstrings {
namespace {

class ReceiverSupport : public ::testing::Test {
protected:
    void SetUp() override { panels::Board(); }

    // A V5 port `number` whose receivers drive one pixel each; with
    // `listener` it is the first port of a chain the port registry shows.
    PixelString* port(int number, int receivers, bool listener = false) {
        auto string = std::make_unique<PixelString>(true);
        Json::Value pinConfig(Json::objectValue);
        if (listener) {
            pinConfig["tavrinV5Listener"] = 0;
        }
        EXPECT_TRUE(string->Init(V5Port(number, number * 30, std::vector<int>(receivers, 1)), &pinConfig));
        strings.push_back(std::move(string));
        return strings.back().get();
    }

    // The packets of the next frame that carries any.
    std::map<int, Json::Value> nextWithPackets() {
        auto packets = next();
        return packets.empty() ? next() : packets;
    }

    // The dynamic packets of the next frame, read back, by port; empty
    // when the frame carries none.
    std::map<int, Json::Value> next(bool* expectReply = nullptr) {
        TavrinV5Packets packets(16);
        bool reply = false;
        std::map<int, Json::Value> read;
        if (support->generateDynamicPacket(packets, reply)) {
            for (size_t p = 0; p < packets.size(); p++) {
                const Json::Value command = ReadV5Packet({packets[p].begin(), packets[p].end()});
                if (!command.isNull()) {
                    read[int(p)] = command;
                }
            }
        }
        if (expectReply) {
            *expectReply = reply;
        }
        return read;
    }

    static Json::Value Query(int receiver) {
        Json::Value command;
        command["type"] = "query";
        command["receiver"] = receiver;
        return command;
    }

    // Declared first so that the support, which points at them, goes first.
    std::vector<std::unique_ptr<PixelString>> strings;
    std::unique_ptr<TavrinV5Support> support = std::make_unique<TavrinV5Support>();
};

TEST_F(ReceiverSupport, TwoChainsOnOneListenerAreQueriedReceiverByReceiverThenRest) {
    support->addReceiverChain(port(0, 3), nullptr, nullptr, nullptr, 0, 0);
    support->addReceiverChain(port(4, 2), nullptr, nullptr, nullptr, 0, 0);
    const std::vector<std::map<int, Json::Value>> expected = {
        {{0, Query(0)}}, {{0, Query(1)}}, {{0, Query(2)}}, {{4, Query(0)}}, {{4, Query(1)}}, {},
        {{0, Query(0)}}, {{0, Query(1)}}, {{0, Query(2)}}, {{4, Query(0)}}, {{4, Query(1)}}, {},
    };
    for (size_t frame = 0; frame < expected.size(); frame++) {
        bool expectReply = false;
        EXPECT_EQ(next(&expectReply), expected[frame]) << "frame " << frame + 1;
        EXPECT_EQ(expectReply, !expected[frame].empty()) << "frame " << frame + 1;
    }
}

TEST_F(ReceiverSupport, ThreeMuxesTakeTurnsOnTheMuxPins) {
    Json::Value config;
    config["muxPins"].append("P2-01");
    config["muxPins"].append("P2-03");
    config["muxPins"].append("P9-99");  // no such pin: skipped
    support->addListeners(config);
    for (int mux = 0; mux < 3; mux++) {
        support->addReceiverChain(port(4 * mux, 1), nullptr, nullptr, nullptr, 0, mux);
    }
    auto level = [](const char* name) {
        const PinCapabilities& pin = PinCapabilities::getPinByName(name);
        return panels::Board().state(pin.gpioIdx, pin.gpio).level ? 1 : 0;
    };
    auto pins = [&] { return level("P2-01") + 2 * level("P2-03"); };
    // Each mux: one frame with a packet, one without.
    const int muxOfFrame[] = {0, 0, 1, 1, 2, 2, 0, 0, 1};
    for (int frame = 0; frame < 9; frame++) {
        const auto packets = next();
        EXPECT_EQ(pins(), muxOfFrame[frame]) << "frame " << frame + 1;
        if (frame % 2 == 0) {
            EXPECT_EQ(packets, (std::map<int, Json::Value>{{4 * muxOfFrame[frame], Query(0)}})) << "frame " << frame + 1;
        } else {
            EXPECT_TRUE(packets.empty()) << "frame " << frame + 1;
        }
    }
}

TEST_F(ReceiverSupport, AUserFuseRequestGoesToItsChainWithThePortWithinTheChain) {
    // Chains at ports 2 and 6: "mod 4" would name the wrong port.
    port(0, 1);
    port(1, 1);
    support->addReceiverChain(port(2, 3, true), port(3, 1), port(4, 1), port(5, 1), 0, 0);
    support->addReceiverChain(port(6, 1, true), port(7, 1), port(8, 1), port(9, 1), 1, 0);
    struct Case {
        const char* portName;
        bool blown;
        int chainPort;
        const char* expected;
    };
    const Case cases[] = {
        {"Port 4C", false, 2, R"({"type": "toggleFuse", "receiver": 2, "port": 1})"},
        {"Port 8B", true, 6, R"({"type": "resetFuses", "receiver": 1, "port": 1})"},
        {"Port 3A", false, 2, R"({"type": "toggleFuse", "receiver": 0, "port": 0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portName);
        const int portIndex = std::stoi(std::string(c.portName).substr(5)) - 1;
        const int receiver = c.portName[std::string(c.portName).size() - 1] - 'A';
        OutputMonitor::INSTANCE.setSmartReceiverInfo(portIndex, receiver, false, c.blown, 0, 0);
        OutputMonitor::INSTANCE.SetOutput(c.portName, true);
        auto packets = nextWithPackets();
        Json::Value expected;
        ASSERT_TRUE(LoadJsonFromString(c.expected, expected));
        EXPECT_EQ(packets[c.chainPort], expected);
        // The other chain keeps its turn.
        EXPECT_EQ(packets[c.chainPort == 2 ? 6 : 2]["type"], "query");
        // Sent once.
        EXPECT_EQ(nextWithPackets()[c.chainPort]["type"], "query");
    }
}

TEST_F(ReceiverSupport, AChainAtTheLastStringConfiguresItsMissingPortsAsPlain) {
    PixelString* last = port(0, 3);
    TavrinV5Support::ReceiverChain* chain = support->addReceiverChain(last, nullptr, nullptr, nullptr, 0, 0);
    std::array<uint8_t, TAVRIN_V5_PACKET_SIZE> packet{};
    ASSERT_TRUE(chain->generateConfigPacket(packet.data()));
    Json::Value expected;
    ASSERT_TRUE(LoadJsonFromString(R"({"type": "config", "ports": [{"startChannels": [0, 3, 6, 9]},
        {"startChannels": [0]}, {"startChannels": [0]}, {"startChannels": [0]}]})", expected));
    EXPECT_EQ(ReadV5Packet({packet.begin(), packet.end()}), expected);
    EXPECT_EQ(chain->receiverCount, 3);

    // A chain without V5 ports has nothing to configure.
    auto plain = std::make_unique<PixelString>(true);
    ASSERT_TRUE(plain->Init(Port(1, 0, 2)));
    std::array<uint8_t, TAVRIN_V5_PACKET_SIZE> untouched{};
    EXPECT_FALSE(support->addReceiverChain(plain.get(), nullptr, nullptr, nullptr, 0, 0)->generateConfigPacket(untouched.data()));
    EXPECT_EQ(untouched, (std::array<uint8_t, TAVRIN_V5_PACKET_SIZE>{}));
}

TEST(OversampledSerial, BytesAreReadFromTheirOwnListenerBit) {
    std::vector<uint8_t> a = V5ListenerProgram::Oversample({0x00, 0xFF, 0x5A, 0x81}, 0x01);
    std::vector<uint8_t> b = V5ListenerProgram::Oversample({0x3C}, 0x10);
    b.resize(a.size(), 0xFF);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] &= b[i];
    }
    EXPECT_EQ(decodeOversampledSerial(a.data(), a.size(), 0x01), (std::vector<uint8_t>{0x00, 0xFF, 0x5A, 0x81}));
    EXPECT_EQ(decodeOversampledSerial(a.data(), a.size(), 0x10), (std::vector<uint8_t>{0x3C}));
    // Cut inside the last byte: the missing samples read as idle (high).
    EXPECT_EQ(decodeOversampledSerial(a.data(), 10 + 3 * 50 + 12, 0x01), (std::vector<uint8_t>{0x00, 0xFF, 0x5A, 0xFF}));
}

} // namespace
} // namespace shiftstrings
