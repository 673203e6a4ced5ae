// The BBShiftString plug-in as the loader loads it, over the simulated PRU
// programs: what Init starts and refuses, what each frame hands the PRU
// (read back with the independent readers of docs/shift-strings.md and
// docs/v5-receivers.md), the packet ring of V5 receivers, user fuse
// requests and receiver replies reaching /vyrd/ports.

#include <gtest/gtest.h>

#include <numeric>

#include "ShiftStringRig.h"
#include "OutputMonitorCommands.h"
#include "commands/Commands.h"
#include "http/HttpClient.h"
#include "http/webserver.h"
#include "support/WarningTexts.h"

namespace shiftstrings {
namespace {

// Steps of 7 share no factor with 256, so values repeat only after 256 channels and a string read
// from a nearby wrong channel does not match. Channel 0 is 1, channel 36 is 253 and channel 37
// wraps to 4. The buffer is 16 bytes longer than `channels`.
std::vector<uint8_t> Ramp(size_t channels) {
    std::vector<uint8_t> data(channels + 16);
    for (size_t c = 0; c < data.size(); c++) {
        data[c] = static_cast<uint8_t>(c * 7 + 1);
    }
    return data;
}

TEST_F(ShiftStringTest, OneStringOnPru1SendsItsBytesFrameByFrame) {
    auto output = createOutput(StringsEntry({Port(0, 0, 50)}));
    ASSERT_TRUE(output->Init(StringsEntry({Port(0, 0, 50)})));
    EXPECT_EQ(output->GetOutputType(), "BBB Pixel Strings");
    EXPECT_EQ(state(1), "start");
    EXPECT_EQ(state(0), "offline");
    EXPECT_TRUE(Eventually([&] { return pru1.program() == "shiftstring pru1"; }));
    // The output-length table: slot (0, 0) open, closed after 150 bytes.
    EXPECT_EQ(pru1.word(8) & 0xFF, 0x01u);
    // The table starts at byte 32 with a 16-byte mask, so the first entry's offset is at byte 48.
    // Its own 16 mask bytes follow, and the terminator 0xFFFF comes 18 bytes after the entry
    // began, at byte 66.
    EXPECT_EQ(pru1.halfWord(32 + 16), 150);
    EXPECT_EQ(pru1.halfWord(32 + 16 + 2), 0);
    EXPECT_EQ(pru1.halfWord(32 + 16 + 18), 0xFFFF);

    std::vector<uint8_t> channels = Ramp(150);
    std::vector<uint32_t> addresses;
    for (int f = 0; f < 3; f++) {
        // The first byte changes with each frame, so a buffer still holding an earlier frame fails
        // the comparison below.
        channels[0] = static_cast<uint8_t>(f);
        frame(*output, channels);
        // frame() waits until the PRU's frame count has grown, so the last recorded frame is the
        // one just sent.
        const auto taken = pru1Program.frames().back();
        EXPECT_EQ(taken.control, 150u);
        std::vector<uint8_t> expected(channels.begin(), channels.begin() + 150);
        EXPECT_EQ(StringBytes(taken.frame, 0, 0, 150), expected);
        // Pin 1, index 0 is string 8. The pin configuration gives it a slot, but the entry has no
        // port for it.
        EXPECT_EQ(StringBytes(taken.frame, 1, 0, 150), std::vector<uint8_t>(150, 0)) << "an empty slot stays dark";
        addresses.push_back(pru1.word(0));
    }
    EXPECT_NE(addresses[0], addresses[1]) << "the PRU reads one buffer while the next frame fills the other";
    EXPECT_EQ(addresses[0], addresses[2]);
    // 2400 * 64 is 153,600. Clearing the low 12 bits leaves 151,552, and 8192 more puts the second
    // buffer 159,744 bytes above the first, although this string fills only 150 rows.
    EXPECT_EQ(addresses[1] - addresses[0], (2400u * 64 & ~4095u) + 8192);

    EXPECT_TRUE(output->Close());
    EXPECT_TRUE(Eventually([&] { return pru1Program.stops() == 1; }));
    EXPECT_EQ(state(1), "stop");
    output.reset();
}

// The frame() helper waits for PRU 1, which stays idle here and would make it time out. The test
// therefore calls PrepData and SendData itself and waits on PRU 0's frame count. Four RGB pixels
// make the 12 bytes expected in the control word.
TEST_F(ShiftStringTest, StringsOnlyOnPru0LeavePru1Alone) {
    usePins(StringPins({{0, 3, 5}}));
    auto output = createOutput(StringsEntry({Port(0, 0, 4)}));
    ASSERT_TRUE(output->Init(StringsEntry({Port(0, 0, 4)})));
    EXPECT_EQ(state(0), "start");
    EXPECT_EQ(state(1), "offline");
    EXPECT_TRUE(Eventually([&] { return pru0.program() == "shiftstring pru0"; }));
    std::vector<uint8_t> channels = Ramp(12);
    output->PrepData(channels.data());
    output->SendData(channels.data());
    ASSERT_TRUE(Eventually([&] { return pru0Program.frameCount() == 1; }));
    const auto taken = pru0Program.frames()[0];
    EXPECT_EQ(taken.control, 12u);
    EXPECT_EQ(StringBytes(taken.frame, 3, 5, 12), std::vector<uint8_t>(channels.begin(), channels.begin() + 12));
    EXPECT_EQ(pru1Program.frameCount(), 0u);
    EXPECT_TRUE(output->Close());
    EXPECT_TRUE(Eventually([&] { return pru0Program.stops() == 1; }));
}

// Each case must fail in Init and leave both PRUs unstarted. For the DDR case, 1600 pixels are
// 4800 rows of 64 bytes, or 307,200 bytes a buffer. Two buffers on each of two PRUs need 1,228,800
// bytes, more than the 0x100000 the rig is built with, while one PRU alone would need 614,400.
TEST_F(ShiftStringTest, InitRefusesWhatItCannotDrive) {
    struct Case {
        const char* what;
        Json::Value pins;
        std::vector<Json::Value> ports;
        const char* warning;  // null: logged only
    };
    // One slot for two ports: the first string finds its place and the second does not. The
    // warning counts strings from 1, hence "string 2".
    Json::Value missingSlot = StringPins({{1, 0, 0}});
    const Case cases[] = {
        {"a PRU outside 0-1", StringPins({{2, 0, 0}}), {Port(0, 0, 1)}, "has no slot in the pin configuration"},
        {"a pin outside 0-7", StringPins({{1, 8, 0}}), {Port(0, 0, 1)}, "has no slot in the pin configuration"},
        {"an index outside 0-7", StringPins({{1, 0, -1}}), {Port(0, 0, 1)}, "has no slot in the pin configuration"},
        {"more strings than slots", missingSlot, {Port(0, 0, 1), Port(1, 3, 1)}, "string 2 has no slot"},
        {"frame buffers for both PRUs beyond the DDR memory", StringPins({{0, 0, 0}, {1, 0, 0}}),
         {Port(0, 0, 1600), Port(1, 0, 1600)}, "cannot hold the frame buffers"},
        {"a segment longer than a string may be", StringPins({{1, 0, 0}}), {Port(0, 0, 1700)}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Warnings are held globally, so those of the case before must go first or they could
        // satisfy the search below. The pins are written before the output is created, so that
        // Init finds this case's configuration.
        WarningHolder::RemoveAllWarnings();
        usePins(c.pins);
        auto output = createOutput(StringsEntry(c.ports));
        EXPECT_FALSE(output->Init(StringsEntry(c.ports)));
        // A case with a null warning checks only that Init fails and that no PRU starts.
        if (c.warning) {
            const auto warnings = WarningTexts();
            EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                    [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }))
                << (warnings.empty() ? "no warning" : warnings[0]);
        }
        EXPECT_NE(state(0), "start");
        EXPECT_NE(state(1), "start");
        output.reset();
    }
    usePins(StringPins({{1, 0, 0}}));
    auto output = createOutput(StringsEntry({}));
    // The entry is usable except for its cape name: its one pixel would fit the slot written
    // above. The refusal therefore comes from the missing pin configuration.
    EXPECT_FALSE(createOutput(StringsEntry({}))->Init([] {
        Json::Value entry = StringsEntry({Port(0, 0, 1)});
        entry["subType"] = "NoSuchCape";
        return entry;
    }()));
    // No pixels at all: nothing to start, nothing to send.
    EXPECT_TRUE(output->Init(StringsEntry({Port(0, 0, 0)})));
    // Init succeeds here without starting a PRU, so PrepData, SendData and Close must all cope
    // with an output that has no strings and no running program.
    EXPECT_EQ(state(1), "offline");
    std::vector<uint8_t> channels(64);
    output->PrepData(channels.data());
    output->SendData(channels.data());
    EXPECT_TRUE(output->Close());
}

// Two strings of two pixels take turns: cycle 0 lights the first and cycle 1 the second. The last
// step sets no test data and must show the channels again, which proves that an overlay does not
// outlive its frame.
TEST_F(ShiftStringTest, PortBlinkTestDataReplacesTheChannelsForOneFrame) {
    const auto ports = std::vector<Json::Value>{Port(0, 0, 2), Port(1, 6, 2)};
    auto output = createOutput(StringsEntry(ports));
    ASSERT_TRUE(output->Init(StringsEntry(ports)));
    std::vector<uint8_t> channels = Ramp(12);
    const std::vector<uint8_t> lit(6, 0xFF), dark(6, 0x00);
    // These copies are taken before any overlay runs. If OverlayTestData wrote into `channels`,
    // the last step would show 0xFF or 0 instead of the ramp and fail.
    const std::vector<uint8_t> data0(channels.begin(), channels.begin() + 6);
    const std::vector<uint8_t> data1(channels.begin() + 6, channels.begin() + 12);
    struct Step {
        int cycle;  // -1: no test data this frame
        std::vector<uint8_t> string0, string1;
    };
    const Step steps[] = {{0, lit, dark}, {1, dark, lit}, {-1, data0, data1}};
    for (const Step& step : steps) {
        SCOPED_TRACE("cycle " + std::to_string(step.cycle));
        if (step.cycle >= 0) {
            // The overlay has to be set before frame() calls PrepData, since it applies to the
            // next frame prepared.
            output->OverlayTestData(channels.data(), step.cycle, 50.0f, 1, Json::Value());
        }
        frame(*output, channels);
        const auto taken = pru1Program.frames().back();
        EXPECT_EQ(StringBytes(taken.frame, 0, 0, 6), step.string0);
        EXPECT_EQ(StringBytes(taken.frame, 0, 1, 6), step.string1);
    }
    output->Close();
}

// Ranges are 0-based with both ends included. Two RGB pixels from channel 3 cover 3 to 8. One
// pixel of the single colour W covers just channel 40, so first and last are equal. The port
// without pixels adds no range.
TEST_F(ShiftStringTest, EveryMappedSegmentIsARequiredRangeEvenOfOneChannel) {
    Json::Value one = Port(1, 40, 1);
    one["virtualStrings"][0]["colorOrder"] = "W";
    const auto ports = std::vector<Json::Value>{Port(0, 3, 2), one, Port(2, 0, 0)};
    auto output = createOutput(StringsEntry(ports));
    ASSERT_TRUE(output->Init(StringsEntry(ports)));
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{3, 8}, {40, 40}}));
    output->Close();
}

// A V5 chain on strings 4-7 (string 4 with three receivers, the others
// without pixels) and a plain chain of string 8 (listener 1).
class V5Strings : public ShiftStringTest {
protected:
    // The twelve strings fill pin 0 (strings 0-7) and the first half of pin 1 (8-11). Plain
    // strings start at channels 0, 30, 60 and 90. String 4's receivers start at 200, 206 and 209,
    // and those of string 8 at 300 and 303. StartingOutput comes after Init and sets off the
    // start-up packets the tests count from.
    void SetUp() override {
        ShiftStringTest::SetUp();
        Json::Value pins = StringPins(Pru1Slots(12));
        pins["outputs"][4]["tavrinV5Listener"] = 0;
        pins["outputs"][8]["tavrinV5Listener"] = 1;
        pins["tavrinV5ListenerConfig"]["listenerPins"].append(Json::Value(Json::objectValue));
        pins["tavrinV5ListenerConfig"]["listenerPins"][0]["pin"] = "P1-36";
        pins["tavrinV5ListenerConfig"]["listenerPins"].append(Json::Value(Json::objectValue));
        pins["tavrinV5ListenerConfig"]["listenerPins"][1]["pin"] = "P1-31";
        usePins(pins);
        for (int i = 0; i < 4; i++) {
            ports.push_back(Port(i, 30 * i, 2));
        }
        ports.push_back(V5Port(4, 200, {2, 1, 1}));
        for (int i = 5; i < 8; i++) {
            ports.push_back(Port(i, 0, 0));
        }
        ports.push_back(V5Port(8, 300, {1, 1}));
        for (int i = 9; i < 12; i++) {
            ports.push_back(Port(i, 0, 0));
        }
        output = createOutput(StringsEntry(ports));
        ASSERT_TRUE(output->Init(StringsEntry(ports)));
        output->StartingOutput();
    }
    // A test may have destroyed the output already, hence the null check. Otherwise it is closed
    // and freed while the simulated PRUs and the system root still stand, before the base class
    // takes its part down.
    void TearDown() override {
        if (output) {
            output->Close();
            output.reset();
        }
        ShiftStringTest::TearDown();
    }

    // The command slot `s` (string s on pin s / 8, index s % 8) got in a
    // frame's packet (`part` 1 for the second of two), or null.
    static Json::Value Command(const ShiftStringPruProgram::Frame& frame, int s, int part = 0) {
        // A packet is 57 rows of 64 bytes, 3,648 bytes in all, and a second one follows directly.
        // Part 1 therefore needs 7,296 bytes; a shorter packet area gives null, which the tests
        // read as "no command".
        if (frame.packet.size() < size_t(part + 1) * 57 * 64) {
            return Json::nullValue;
        }
        std::vector<uint8_t> rows(frame.packet.begin() + part * 57 * 64, frame.packet.begin() + (part + 1) * 57 * 64);
        return ReadV5Packet(PacketBytes(rows, s / 8, s % 8));
    }
    // Text that does not parse fails the test through EXPECT_TRUE, but the value is still returned
    // and the caller goes on.
    static Json::Value Parse(const char* text) {
        Json::Value value;
        EXPECT_TRUE(LoadJsonFromString(text, value));
        return value;
    }

    std::vector<Json::Value> ports;
    std::unique_ptr<ChannelOutput> output;
    std::vector<uint8_t> channels = Ramp(400);
};

TEST_F(V5Strings, StartUpPacketsThenEmptyFramesThenQueriesRideInFrontOfThePixels) {
    // The chain's ports keep their slots without pixels; string 12 would not.
    // The gate mask: strings 0-7 on pin 0, strings 8-11 on pin 1.
    EXPECT_EQ(pru1.word(8), 0x03030303u);
    EXPECT_EQ(pru1.word(9), 0x01010101u) << "a V5 chain's ports keep their slots without pixels";
    // Fourteen frames fill ring positions 0 to 13, enough to see the config packet come round
    // again at 12.
    for (int f = 0; f < 14; f++) {
        frame(*output, channels);
    }
    const auto frames = pru1Program.frames();
    // The control word holds the string length in its low 16 bits and packet flags above them. In
    // the table below, 0x20000 comes with a packet, 0x40000 is added for a second one and 0x80000
    // for a query that expects a reply.
    const uint32_t length = frames[0].control & 0xFFFF;
    EXPECT_EQ(length, 12u) << "the longest string: string 4's three receivers";
    struct Expected {
        uint32_t flags;
        const char* string4;
        const char* string4second;
    };
    // The start channels in the config packet are running sums within the string: receivers of 2,
    // 1 and 1 pixels begin at 0, 6 and 9, and the last number, 12, is where the string ends. The
    // chain's three other ports have no pixels and list just 0.
    const Expected expected[] = {
        {0x20000, R"({"type": "config", "ports": [{"startChannels": [0, 6, 9, 12]}, {"startChannels": [0]},
                      {"startChannels": [0]}, {"startChannels": [0]}]})", nullptr},
        {0x60000, R"({"type": "number", "port": 4, "phase": 1})", R"({"type": "number", "port": 4, "phase": 2})"},
        {0x20000, R"({"type": "setFuses", "state": 1})", nullptr},
        {0, nullptr, nullptr},
        {0, nullptr, nullptr},
        {0, nullptr, nullptr},
        {0, nullptr, nullptr},
        {0xA0000, R"({"type": "query", "receiver": 0})", nullptr},
        {0xA0000, R"({"type": "query", "receiver": 1})", nullptr},
    };
    for (size_t f = 0; f < std::size(expected); f++) {
        SCOPED_TRACE("frame at ring position " + std::to_string(f));
        EXPECT_EQ(frames[f].control & 0xFFFF0000u, expected[f].flags);
        EXPECT_EQ(Command(frames[f], 4), expected[f].string4 ? Parse(expected[f].string4) : Json::Value());
        if (expected[f].string4second) {
            EXPECT_EQ(Command(frames[f], 4, 1), Parse(expected[f].string4second));
        }
        // The plain strings' pixels are in every frame.
        EXPECT_EQ(StringBytes(frames[f].frame, 0, 1, 6),
                  std::vector<uint8_t>(channels.begin() + 30, channels.begin() + 36));
    }
    EXPECT_EQ(Command(frames[12], 4)["type"], "config") << "the config packet repeats at ring position 12";
    EXPECT_EQ(Command(frames[7], 8), Parse(R"({"type": "query", "receiver": 0})")) << "the chain of listener 1";
    EXPECT_TRUE(Command(frames[7], 5).isNull()) << "a chain's other ports get no packet of their own";

    // Every start sends the start-up packets again.
    output->StoppingOutput();
    output->StartingOutput();
    frame(*output, channels);
    EXPECT_EQ(Command(pru1Program.frames().back(), 4)["type"], "config");
}

// A single OverlayTestData call has to last for several frames, unlike the port blink test, whose
// data is gone after one. Both chains switch to pixel counts together and both return to queries.
TEST_F(V5Strings, ThePixelCountTestAsksForPixelCountsForOneMuxCycle) {
    // Ring positions 0-12; 7-11 carried the first round of queries.
    for (int f = 0; f < 13; f++) {
        frame(*output, channels);
    }
    output->OverlayTestData(channels.data(), 0, 0.0f, 999, Json::Value());
    for (int f = 0; f < 7; f++) {
        frame(*output, channels);
    }
    const auto frames = pru1Program.frames();
    // Five frames (the receivers of the mux), one without packets, then
    // queries again.
    const char* expected[] = {"pixelCount", "pixelCount", "pixelCount", "pixelCount", "pixelCount", nullptr, "query"};
    for (int f = 0; f < 7; f++) {
        SCOPED_TRACE("frame at ring position " + std::to_string(13 + f));
        const auto& taken = frames[13 + f];
        EXPECT_EQ(Command(taken, 4)["type"], expected[f] ? Json::Value(expected[f]) : Json::Value());
        EXPECT_EQ(Command(taken, 8)["type"], expected[f] ? Json::Value(expected[f]) : Json::Value());
        // The null check must come first, because building a std::string from a null pointer is
        // undefined.
        EXPECT_EQ((taken.control & 0x80000) != 0, expected[f] && std::string(expected[f]) == "query")
            << "only queries expect a reply";
    }
}

// Eight frames end at the first query, so the next one would be a query too; the toggle takes its
// place for one frame on one chain. "Port 6C" counts from 1: it is string 5, the second port of
// the chain that begins at string 4, hence port 1, and C is receiver 2.
TEST_F(V5Strings, SetPortStatusTogglesTheFuseInTheNextPacket) {
    for (int f = 0; f < 8; f++) {
        frame(*output, channels);
    }
    AddPortCommands(true);
    auto result = CommandManager::INSTANCE.run("Set Port Status", {"Port 6C", "true"});
    // The port commands are registered globally, so they are removed before the assertion, which
    // could leave the test early.
    RemovePortCommands();
    ASSERT_NE(result, nullptr);
    frame(*output, channels);
    const auto taken = pru1Program.frames().back();
    EXPECT_EQ(Command(taken, 4), Parse(R"({"type": "toggleFuse", "receiver": 2, "port": 1})"));
    EXPECT_EQ(Command(taken, 8)["type"], "query") << "the other chain is not affected";
    frame(*output, channels);
    EXPECT_EQ(Command(pru1Program.frames().back(), 4)["type"], "query");
}

// The destructor alone has to stop the listener. The output is null afterwards, so TearDown does
// not close it a second time.
TEST_F(V5Strings, AnOutputDestroyedWithoutCloseFreesWhatItHoldsOnce) {
    frame(*output, channels);
    output.reset();
    EXPECT_TRUE(Eventually([&] { return listener.ended(); })) << "the receiver support stops its listener";
}

TEST_F(V5Strings, ReceiverRepliesShowInThePortsResource) {
    // Port 0 lets the system choose a free port, which get_bound_port() returns for the request
    // below.
    httpserver::webserver server{httpserver::create_webserver(0).max_threads(2)};
    ASSERT_TRUE(server.register_resource("/vyrd/ports", &OutputMonitor::INSTANCE, true));
    ASSERT_TRUE(server.start());

    // Listener 1 (P1-31, PRU 0 bit 4): receiver C of the chain at port 9.
    const std::vector<ReceiverPortState> states = {
        {true, false, 120, 1}, {true, false, 0, 0}, {false, false, 0, 0}, {true, true, 0, 0}};
    listener.send(V5ListenerProgram::Oversample(ReplyBytes(8, 2, states), 0x10));
    // Noise first on the other listener: one decodable byte.
    listener.send(V5ListenerProgram::Oversample({0xA5}, 0x01));
    // A count beyond the shared RAM is read as its 12,288 samples.
    listener.send(V5ListenerProgram::Oversample(ReplyBytes(4, 1, {{true, false, 77, 2}}), 0x01), 0xFFFFFFFF);
    // Twelve frames include ring positions 7 to 11, where queries go out. The loop ends early once
    // the listener has no samples left to hand over.
    for (int f = 0; f < 12 && listener.pending() > 0; f++) {
        frame(*output, channels);
    }
    frame(*output, channels);
    ASSERT_EQ(listener.pending(), 0u);

    const HttpReply reply = HttpRequest("GET", LocalUrl(server.get_bound_port(), "/vyrd/ports"));
    ASSERT_EQ(reply.code, 200);
    Json::Value status;
    ASSERT_TRUE(LoadJsonFromString(reply.body, status));
    // Ports are looked up by name, so the checks do not depend on their order in the reply.
    std::map<std::string, Json::Value> byName;
    for (const Json::Value& port : status) {
        byName[port["name"].asString()] = port;
    }
    // ReplyBytes counts from 0 and the resource from 1: string 8 is "Port 9", and receiver 2 is
    // "C".
    EXPECT_EQ(byName["Port 9"]["C"]["ma"].asInt(), 120);
    EXPECT_EQ(byName["Port 9"]["C"]["pixelCount"].asInt(), 1);
    EXPECT_TRUE(byName["Port 10"]["C"]["enabled"].asBool());
    EXPECT_FALSE(byName["Port 11"]["C"]["enabled"].asBool());
    EXPECT_FALSE(byName["Port 12"]["C"]["status"].asBool()) << "a blown fuse";
    EXPECT_FALSE(byName["Port 9"].isMember("A")) << "receivers that did not answer show nothing";
    EXPECT_EQ(byName["Port 5"]["B"]["ma"].asInt(), 77);
    server.stop();
}

} // namespace
} // namespace shiftstrings
