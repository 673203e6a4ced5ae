// Pixel-string ports: the channel map Init builds from a port
// configuration, the signalling of smart receivers, the brightness and
// gamma tables, the port registry, and the bytes prepareOutput sends, which
// a reference mapper working from the configuration alone must agree with.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "OutputMonitor.h"
#include "base/warnings.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/PixelString.h"
#include "ports/PortsFixture.h"
#include "support/CapturedLog.h"
#include "support/ParseJson.h"
#include "support/ReferenceStringMapper.h"

namespace {

constexpr uint32_t Z = VYRD_MAX_CHANNELS;  // the always-zero byte
// Index of the spare byte that ChannelBuffer sets to 0xFF. Signalling thus goes through the map
// like channel data, and needs no special case when bytes are sent.
constexpr uint32_t ON = VYRD_ALWAYS_ON;

using Map = std::vector<uint32_t>;

Map Rep(uint32_t value, int count) { return Map(size_t(count), value); }
Map Channels(uint32_t first, int count) {
    Map map;
    for (int i = 0; i < count; i++) map.push_back(first + uint32_t(i));
    return map;
}
// Three-channel nodes from channel `start`, node runs given first to last
// (either direction), both inclusive.
Map Nodes(std::initializer_list<std::pair<int, int>> runs, uint32_t start = 0) {
    Map map;
    for (auto [from, to] : runs) {
        // The loop has no end condition of its own: it stops after adding the node equal to the
        // run's end, so a run such as {0, 0} still gives one node. Only the order of nodes turns
        // round in a falling run; {3, 2} gives channels 9, 10, 11, 6, 7, 8.
        for (int n = from;; n += from <= to ? 1 : -1) {
            Map node = Channels(start + uint32_t(n) * 3, 3);
            map.insert(map.end(), node.begin(), node.end());
            if (n == to) break;
        }
    }
    return map;
}
Map Cat(std::initializer_list<Map> parts) {
    Map map;
    for (const Map& part : parts) map.insert(map.end(), part.begin(), part.end());
    return map;
}

using Command = std::tuple<int, int, int>;  // port, offset, on
// Turns the commands into tuples, which gtest can compare as a list and print when they differ.
std::vector<Command> Commands(const PixelString& port) {
    std::vector<Command> commands;
    for (const GPIOCommand& c : port.gpioCommands) commands.emplace_back(c.port, c.offset, c.on);
    return commands;
}

// Init is checked with EXPECT, so a port comes back even when its configuration was refused, and
// the caller's own checks then fail as well. No pin configuration is passed, so these ports are
// not inverted.
std::unique_ptr<PixelString> MakePort(const std::string& config, bool smart = false) {
    auto port = std::make_unique<PixelString>(smart);
    EXPECT_TRUE(port->Init(ParseJson(config))) << config;
    return port;
}

// A channel buffer, spare bytes included, as the engine keeps it.
std::vector<uint8_t> ChannelBuffer() {
    // The spare bytes lie past the last channel and are addressed by map entries, so a buffer of
    // just the channels would be read past its end.
    std::vector<uint8_t> channels(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    channels[VYRD_ALWAYS_ON] = 0xFF;
    return channels;
}

struct MapCase {
    const char* name;
    const char* config;
    bool smart;
    Map map;
    // Left empty where the port should have nothing but the closing command; the test then fills
    // that command in from the size of the map.
    std::vector<Command> commands;
};

// Compares the finished map entry by entry, so the order in which the node rules apply is checked
// too. Zig-zag 2 on four nodes gives 0, 1, 3, 2, and reversing that gives 2, 3, 1, 0; reversing
// first would give another order.
TEST(PixelStringMap, FoldsEveryNodeRuleIntoTheMap) {
    // Type 1 receivers are signalled by 18 bytes of ON for the first, 36 for the second and 54 for
    // the third, with 18 zero bytes after each run and also before the later ones. Each command
    // switches the port at a byte offset: receiver A's data takes bytes 36 to 38, so the port goes
    // on at 36 and off at 39. An empty receiver before a used one sends one null node, three
    // zeros, while an empty last one is left out. Type 2 has just a gap of 10 zeros between
    // receivers.
    const MapCase cases[] = {
        {"grouping 3 on 7 nodes", R"({"virtualStrings": [{"pixelCount": 7, "groupCount": 3, "colorOrder": "RGB"}]})",
         false, Nodes({{0, 0}, {0, 0}, {0, 0}, {1, 1}, {1, 1}, {1, 1}, {2, 2}}), {}},
        {"grouping 1 is none", R"({"virtualStrings": [{"pixelCount": 3, "groupCount": 1}]})", false, Channels(0, 9), {}},
        {"GRB", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 1, "colorOrder": "GRB"}]})", false,
         {31, 30, 32}, {}},
        {"BGR", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 1, "colorOrder": "BGR"}]})", false,
         {32, 31, 30}, {}},
        {"WRGB", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 1, "colorOrder": "WRGB"}]})", false,
         {30, 31, 32, 33}, {}},
        {"RGBW", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 1, "colorOrder": "RGBW"}]})", false,
         {30, 31, 32, 33}, {}},
        {"GRBW", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 2, "colorOrder": "GRBW"}]})", false,
         {31, 30, 32, 33, 35, 34, 36, 37}, {}},
        {"one channel", R"({"virtualStrings": [{"startChannel": 30, "pixelCount": 3, "colorOrder": "W"}]})", false,
         {30, 31, 32}, {}},
        {"2 start and 1 end null", R"({"virtualStrings": [{"pixelCount": 10, "nullNodes": 2, "endNulls": 1}]})", false,
         Cat({Rep(Z, 6), Channels(0, 30), Rep(Z, 3)}), {}},
        {"zig-zag 5 on 20", R"({"virtualStrings": [{"pixelCount": 20, "zigZag": 5}]})", false,
         Nodes({{0, 4}, {9, 5}, {10, 14}, {19, 15}}), {}},
        {"zig-zag 5 on 17 leaves the partial window", R"({"virtualStrings": [{"pixelCount": 17, "zigZag": 5}]})", false,
         Nodes({{0, 4}, {9, 5}, {10, 16}}), {}},
        {"zig-zag equal to the nodes", R"({"virtualStrings": [{"pixelCount": 4, "zigZag": 4}]})", false, Channels(0, 12), {}},
        {"zig-zag 1", R"({"virtualStrings": [{"pixelCount": 4, "zigZag": 1}]})", false, Channels(0, 12), {}},
        // The windows of a later segment count from its own first node,
        // after its nulls, and stay inside it.
        {"zig-zag of a second segment with nulls",
         R"({"virtualStrings": [{"pixelCount": 1}, {"startChannel": 99, "pixelCount": 4, "nullNodes": 1, "zigZag": 2}]})",
         false, Cat({Channels(0, 3), Rep(Z, 3), Nodes({{0, 1}, {3, 2}}, 99)}), {}},
        {"reverse on 4", R"({"virtualStrings": [{"pixelCount": 4, "reverse": 1}]})", false, Nodes({{3, 0}}), {}},
        {"reverse after zig-zag", R"({"virtualStrings": [{"pixelCount": 4, "zigZag": 2, "reverse": 1}]})", false,
         Nodes({{2, 3}, {1, 0}}), {}},
        {"a segment at the end of the channels", R"({"virtualStrings": [{"startChannel": 8388608, "pixelCount": 1}]})",
         false, Rep(Z, 3), {{0, 3, 0}}},
        {"a segment running past the channels",
         R"({"virtualStrings": [{"startChannel": 8388606, "pixelCount": 2}]})", false,
         {8388606, 8388607, Z, Z, Z, Z}, {{0, 6, 0}}},
        {"type 1, receiver B empty and last",
         R"({"portNumber": 3, "differentialType": 2, "virtualStrings": [{"pixelCount": 1}]})", true,
         Cat({Rep(ON, 18), Rep(Z, 18), Channels(0, 3)}), {{3, 18, 0}, {3, 36, 1}, {3, 39, 0}}},
        {"type 1, receiver B empty before C",
         R"({"portNumber": 3, "differentialType": 3, "virtualStrings": [{"pixelCount": 1}],
             "virtualStringsC": [{"startChannel": 3, "pixelCount": 1}]})",
         true,
         Cat({Rep(ON, 18), Rep(Z, 18), Channels(0, 3), Rep(Z, 18), Rep(ON, 36), Rep(Z, 18), Rep(Z, 3), Rep(Z, 18),
              Rep(ON, 54), Rep(Z, 18), Channels(3, 3)}),
         {{3, 18, 0}, {3, 36, 1}, {3, 39, 0}, {3, 57, 1}, {3, 93, 0}, {3, 111, 1}, {3, 114, 0}, {3, 132, 1},
          {3, 186, 0}, {3, 204, 1}, {3, 207, 0}}},
        {"type 2, two receivers",
         R"({"portNumber": 1, "differentialType": 5, "virtualStrings": [{"pixelCount": 1}],
             "virtualStringsB": [{"startChannel": 6, "pixelCount": 1}]})",
         true, Cat({Channels(0, 3), Rep(Z, 10), Channels(6, 3)}), {{1, 3, 0}, {1, 13, 1}, {1, 16, 0}}},
        {"type 2, receiver A empty", R"({"differentialType": 5, "virtualStringsB": [{"startChannel": 6, "pixelCount": 1}]})",
         true, Cat({Rep(Z, 3), Rep(Z, 10), Channels(6, 3)}), {{0, 3, 0}, {0, 13, 1}, {0, 16, 0}}},
        {"type 3 markers send nothing",
         R"({"differentialType": 11, "virtualStrings": [{"pixelCount": 1}], "virtualStringsB": [{"startChannel": 6, "pixelCount": 1}]})",
         true, Cat({Channels(0, 3), Channels(6, 3)}), {{0, 6, 0}}},
        {"receivers without the port's support", R"({"differentialType": 2, "virtualStrings": [{"pixelCount": 1}]})",
         false, Channels(0, 3), {{0, 3, 0}}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = MakePort(c.config, c.smart);
        EXPECT_EQ(port->outputMap, c.map);
        EXPECT_EQ(port->outputChannels, int(c.map.size()));
        // A copy, because the table is constant and the default has to be added.
        std::vector<Command> commands = c.commands;
        // The default is a single command that switches the port off right after its last byte, so
        // its offset equals the size of the map.
        if (commands.empty()) commands.emplace_back(port->portNumber, int(c.map.size()), 0);
        EXPECT_EQ(Commands(*port), commands);
    }
}

// Looks at the segment list itself, because the map does not show which entries are receivers, nor
// the type a port settled on.
TEST(PixelStringMap, SmartReceiverSegmentsAndFlags) {
    auto typeOne = MakePort(R"({"differentialType": 2, "virtualStrings": [{"pixelCount": 1}]})", true);
    // The two entries are receiver A's own entry, which stands in front, and its pixel segment.
    ASSERT_EQ(typeOne->virtualStrings.size(), 2u) << "receiver B's pseudo string is removed again";
    EXPECT_EQ(typeOne->virtualStrings[0].receiverNum, 0);
    EXPECT_TRUE(typeOne->smartReceiversSupported);
    EXPECT_EQ(typeOne->smartReceiverType, 1);

    auto typeThree = MakePort(R"({"differentialType": 11, "virtualStringsB": [{"pixelCount": 1}]})", true);
    EXPECT_EQ(typeThree->smartReceiverType, 3);
    ASSERT_EQ(typeThree->virtualStrings.size(), 2u);
    EXPECT_TRUE(typeThree->virtualStrings[0].isTavrinV5SmartReceiver());
    // Receiver numbers count from 0, so 1 is receiver B. With only two entries and B's at the
    // front, the empty receiver A has left none.
    EXPECT_EQ(typeThree->virtualStrings[0].receiverNum, 1);

    auto plain = MakePort(R"({"differentialType": 0, "virtualStrings": [{"pixelCount": 1}]})", true);
    // The port supports smart receivers, but differential type 0 selects none, so the flag must be
    // off as well.
    EXPECT_FALSE(plain->smartReceiversSupported);
    EXPECT_EQ(plain->smartReceiverType, 0);
}

TEST(PixelStringMap, AnEmptyPortHasOneEmptySegmentAndAZeroedBuffer) {
    // The second configuration shows that null nodes alone send nothing: without pixels, a segment
    // and the receivers of its port are dropped.
    for (const char* config : {R"({"portNumber": 2})",
                               R"({"differentialType": 3, "virtualStrings": [{"pixelCount": 0, "nullNodes": 4}]})"}) {
        SCOPED_TRACE(config);
        auto port = MakePort(config, true);
        // The list is never left empty here, so code that looks at the first segment finds a plain
        // one with no pixels.
        ASSERT_EQ(port->virtualStrings.size(), 1u);
        EXPECT_EQ(port->virtualStrings[0].pixelCount, 0);
        EXPECT_FALSE(port->virtualStrings[0].isSmartReceiver());
        EXPECT_EQ(port->outputChannels, 0);
        EXPECT_TRUE(port->outputMap.empty());
        EXPECT_TRUE(port->gpioCommands.empty());
        // The buffer has its size and its zeros even though the port sends no bytes.
        EXPECT_EQ(port->outputBuffer, std::vector<uint8_t>(2400, 0));
    }
}

TEST(PixelStringTables, BrightnessAndGammaAreClampedAndFoldedIntoOneTable) {
    // A case with an empty table checks just the two stored settings.
    struct Case {
        const char* segment;
        uint32_t brightness;
        float gamma;
        std::vector<std::pair<int, int>> table;  // value -> output
    };
    // Each entry is 255 * (value / 255) ^ gamma, scaled by the brightness percentage and rounded.
    // Gamma 2 takes 128 to 64.25, so 64; brightness 40 takes 255 to 102; gamma 50 takes 254 to
    // 209.5, so 210. A brightness outside the range becomes 100, even a negative one, while gamma
    // is moved to the nearer limit, 0.01 or 50. A gamma that is missing or is no number ends up at
    // 0.01.
    const Case cases[] = {
        {R"({"brightness": 100, "gamma": "1.0"})", 100, 1.0f, {{0, 0}, {1, 1}, {128, 128}, {254, 254}, {255, 255}}},
        {R"({"brightness": 150, "gamma": "1"})", 100, 1.0f, {{77, 77}}},
        {R"({"brightness": -5, "gamma": "1"})", 100, 1.0f, {{77, 77}}},
        {R"({"brightness": 40, "gamma": "1"})", 40, 1.0f, {{0, 0}, {255, 102}}},
        {R"({"brightness": 100, "gamma": "2"})", 100, 2.0f, {{128, 64}, {255, 255}}},
        {R"({"brightness": 100, "gamma": 2})", 100, 2.0f, {{128, 64}}},
        {R"({"brightness": 100, "gamma": "0"})", 100, 0.01f, {{0, 0}, {1, 241}}},
        {R"({"brightness": 100, "gamma": "80"})", 100, 50.0f, {{254, 210}, {200, 0}}},
        {R"({"brightness": 100, "gamma": ""})", 100, 0.01f, {}},
        {R"({"brightness": 100, "gamma": "bright"})", 100, 0.01f, {}},
        {R"({"brightness": 100})", 100, 0.01f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segment);
        Json::Value segment = ParseJson(c.segment);
        // Without a pixel the segment would be replaced by an empty one, as the empty port test
        // shows, and its settings could not be read back.
        segment["pixelCount"] = 1;
        Json::Value config;
        config["virtualStrings"].append(segment);
        PixelString port;
        ASSERT_TRUE(port.Init(config));
        const VirtualString& vs = port.virtualStrings[0];
        EXPECT_EQ(vs.brightness, c.brightness);
        EXPECT_FLOAT_EQ(vs.gamma, c.gamma);
        for (auto [value, output] : c.table) {
            EXPECT_EQ(vs.brightnessMap[value], output) << "value " << value;
        }
    }
}

TEST(PixelStringOutput, SendsTableValuesOfTheMappedChannels) {
    std::vector<uint8_t> channels = ChannelBuffer();
    for (int c = 0; c < 12; c++) channels[c] = uint8_t(10 + c);
    // The last real channel. The second segment starts on it, so its other two bytes fall past the
    // channels and must come out as 0.
    channels[VYRD_MAX_CHANNELS - 1] = 99;
    auto port = MakePort(R"({"virtualStrings": [
        {"pixelCount": 2, "colorOrder": "GRB", "nullNodes": 1, "brightness": 100, "gamma": "1"},
        {"startChannel": 8388607, "pixelCount": 1, "brightness": 100, "gamma": "1"},
        {"pixelCount": 1, "brightness": 40, "gamma": "1"}]})");
    const uint8_t* out = port->prepareOutput(channels.data());
    EXPECT_EQ(std::vector<uint8_t>(out, out + port->outputChannels),
              (std::vector<uint8_t>{0, 0, 0, 11, 10, 12, 14, 13, 15, 99, 0, 0, 4, 4, 5}))
        << "nulls and channels past the buffer send 0; brightness 40 scales 10 to 4";
}

TEST(PixelStringRefusals, AnInvalidSegmentFailsInitWithItsCondition) {
    // The condition is the exact text that the log and the warning must carry, so rewording a
    // check in Init means changing it here too.
    struct Case {
        const char* config;
        const char* condition;
    };
    // The limits are met one step outside where possible. Start channel 8388609 is refused, while
    // the map test accepts 8388608 and sends zeros. The counts 800 + 700 + 101 make 1601, the
    // first total too long, although each of them alone would pass. The receiver B case shows that
    // one bad segment refuses the whole port, even when the segments before it are valid.
    const Case cases[] = {
        {R"({"virtualStrings": [{"pixelCount": 1601}]})", "vs.pixelCount > MAX_PIXEL_STRING_LENGTH"},
        {R"({"virtualStrings": [{"pixelCount": -1}]})", "vs.pixelCount < 0"},
        {R"({"virtualStrings": [{"pixelCount": 1, "startChannel": -1}]})", "vs.startChannel < 0"},
        {R"({"virtualStrings": [{"pixelCount": 1, "startChannel": 8388609}]})", "vs.startChannel > VYRD_MAX_CHANNELS"},
        {R"({"virtualStrings": [{"pixelCount": 800, "nullNodes": 700, "endNulls": 101}]})",
         "(vs.startNulls + vs.pixelCount + vs.endNulls) > MAX_PIXEL_STRING_LENGTH"},
        {R"({"virtualStrings": [{"pixelCount": 2, "reverse": 2}]})", "vs.reverse > 1"},
        {R"({"virtualStrings": [{"pixelCount": 4, "groupCount": 5}]})", "vs.groupCount > vs.pixelCount"},
        {R"({"virtualStrings": [{"pixelCount": 4, "zigZag": -1}]})", "vs.zigZag < 0"},
        {R"({"virtualStrings": [{"pixelCount": 1}], "virtualStringsB": [{"pixelCount": "many"}], "differentialType": 2})",
         "\"pixelCount\" must be an integer"},
        {R"({"virtualStrings": [{"pixelCount": 1, "description": ["Arch"]}]})", "\"description\" must be a text"},
        {R"({"virtualStrings": {"pixelCount": 1}})", "\"virtualStrings\" must be an array"},
        {R"({"differentialType": 16, "virtualStrings": [{"pixelCount": 1}]})",
         "differentialType > 15: a port has at most six smart receivers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // Warnings are kept for the whole process, so those of an earlier case have to go before
        // this one is searched for.
        WarningHolder::RemoveAllWarnings();
        CapturedLog log("warn");
        // Smart receivers must be supported here, because the cases with a differential type
        // depend on the receivers being read.
        PixelString port(true);
        // Handed over so that there is a pin configuration to keep; the last check of the loop
        // would mean nothing without one.
        const Json::Value pins = ParseJson(R"({"currentSensor": {"path": "/nonexistent"}})");
        EXPECT_FALSE(port.Init(ParseJson(c.config), &pins));
        // The line break pins down the end of the message, so a condition that merely begins with
        // the expected text does not match.
        EXPECT_TRUE(log.contains(std::string("Invalid PixelString Config ") + c.condition + "\n")) << log.text();
        const auto warnings = WarningHolder::GetWarnings();
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const VyrWarning& w) {
            return w.message() == std::string("Invalid PixelString Config: ") + c.condition;
        }));
        EXPECT_TRUE(port.outputMap.empty());
        EXPECT_TRUE(port.pinConfig.isNull()) << "a refused port is not registered";
    }
    // Leaves no warnings of refused ports behind for the tests that follow.
    WarningHolder::RemoveAllWarnings();
}

// The port registry on the in-memory board.
class PixelStringPorts : public ::testing::Test {
protected:
    void SetUp() override { PinCapabilities::InitGPIO("VYRD", &board); }
    // The board is a member and goes away with the fixture. The monitor drops its ports first,
    // while the board is still in place, and the null then takes the board out of use.
    void TearDown() override {
        OutputMonitor::INSTANCE.Cleanup();
        PinCapabilities::InitGPIO("VYRD", nullptr);
    }
    // Reads the names through the monitor's status report, so a test sees what is registered and
    // not what the port objects believe.
    static std::vector<std::string> PortNames() {
        Json::Value status(Json::arrayValue);
        OutputMonitor::INSTANCE.GetCurrentPortStatusJson(status);
        std::vector<std::string> names;
        for (const Json::Value& port : status) names.push_back(port["name"].asString());
        return names;
    }

    FakePortBoard board;
};

// The inner block ends the lives of both ports while the monitor and the board are still there, so
// their destructors can be observed.
TEST_F(PixelStringPorts, RegistersWhileItLivesAndEnablesOnlyAPortWithBytes) {
    {
        PixelString lit, empty;
        const Json::Value litPins = ParseJson(R"({"enablePin": "EN1"})");
        const Json::Value emptyPins = ParseJson(R"({"enablePin": "EN2"})");
        ASSERT_TRUE(lit.Init(ParseJson(R"({"portNumber": 0, "virtualStrings": [{"pixelCount": 1}]})"), &litPins));
        ASSERT_TRUE(empty.Init(ParseJson(R"({"portNumber": 1})"), &emptyPins));
        // Port names count from 1, so port number 0 appears as Port 1.
        EXPECT_EQ(PortNames(), (std::vector<std::string>{"Port 1", "Port 2"}));
        OutputMonitor::INSTANCE.EnableOutputs();
        EXPECT_TRUE(board.level("EN1"));
        EXPECT_FALSE(board.level("EN2")) << "a port without output bytes is registered disabled";
    }
    EXPECT_TRUE(PortNames().empty()) << "the destructor takes the ports out";
}

// With one type 1 receiver the bytes are 18 of signalling, 18 of gap and then the pixel, which
// therefore starts at 36. Its channels 0x00, 0x0F and 0x00 go out as 0xFF, 0xF0 and 0xFF.
TEST_F(PixelStringPorts, AnInvertedPortComplementsEveryByteSignallingIncluded) {
    const Json::Value pins = ParseJson(R"({"enablePin": "EN1", "inverted": true})");
    PixelString port(true);
    ASSERT_TRUE(port.Init(ParseJson(R"({"differentialType": 1,
        "virtualStrings": [{"pixelCount": 1, "brightness": 100, "gamma": "1"}]})"), &pins));
    EXPECT_TRUE(port.inverted);
    std::vector<uint8_t> channels = ChannelBuffer();
    channels[1] = 0x0F;
    const uint8_t* out = port.prepareOutput(channels.data());
    EXPECT_EQ(out[0], 0x00) << "the receiver's 0xFF signalling";
    EXPECT_EQ(out[18], 0xFF) << "the receiver's gap";
    EXPECT_EQ(std::vector<uint8_t>(out + 36, out + 39), (std::vector<uint8_t>{0xFF, 0xF0, 0xFF}));
}

// Random valid configurations: prepareOutput must send what the reference
// mapper works out from the configuration.
class RandomPort {
public:
    // A fixed seed gives the same ports on each run with the same standard library. Adding,
    // removing or moving a draw changes the ports that follow it.
    explicit RandomPort(unsigned seed) : random(seed) {}

    // The smart flag goes back through the reference because it belongs to the port's constructor
    // and not to the configuration.
    Json::Value port(bool& smart) {
        Json::Value config;
        config["portNumber"] = pick(0, 47);
        smart = pick(0, 1) == 1;
        // One port in three has no differential type; the others use 1 to 15, since 16 is refused.
        config["differentialType"] = pick(0, 2) == 0 ? 0 : pick(1, 15);
        for (const char* label : PixelString::SMART_RECEIVER_LABELS) {
            // Both -1 and 0 mean no segments, so two in five lists are missing altogether, and
            // empty receivers come up often at the front, in the middle and at the end.
            for (int n = pick(-1, 3); n > 0; n--) config[label].append(segment());
        }
        return config;
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

    Json::Value segment() {
        static const char* const ORDERS[] = {"RGB", "RBG", "GRB", "BRG", "GBR", "BGR", "WRGB", "RGBW", "GRBW", "WBGR", "W"};
        static const char* const GAMMAS[] = {"1.0", "2.2", "0.5", ""};
        Json::Value s;
        // One segment in ten has no pixels. At most 120 pixels and 6 nulls keep a segment well
        // below the length limit.
        const int pixels = pick(0, 9) == 0 ? 0 : pick(1, 120);
        s["pixelCount"] = pixels;
        // One start in ten lies within 400 channels of the end. A segment of 120 four-channel
        // nodes takes 480, so some of them run past the last channel.
        s["startChannel"] = pick(0, 9) == 0 ? int(VYRD_MAX_CHANNELS) - pick(0, 400) : pick(0, 20000);
        s["nullNodes"] = pick(0, 3);
        s["endNulls"] = pick(0, 3);
        // Kept to the number of pixels, because a larger group is refused by Init.
        s["groupCount"] = pixels > 0 && pick(0, 3) == 0 ? pick(0, std::min(pixels, 5)) : 0;
        s["zigZag"] = pixels > 0 && pick(0, 2) == 0 ? pick(0, pixels) : 0;
        s["reverse"] = pick(0, 1);
        // The upper bound is the last index of the table, so it has to change together with the
        // list; the same goes for the gammas below.
        s["colorOrder"] = ORDERS[pick(0, 10)];
        s["brightness"] = pick(0, 3) == 0 ? pick(0, 100) : 100;
        s["gamma"] = GAMMAS[pick(0, 3)];
        return s;
    }

    std::mt19937 random;
};

TEST(PixelStringOutput, AgreesWithTheReferenceMapperOnRandomPorts) {
    std::vector<uint8_t> channels = ChannelBuffer();
    std::mt19937 fill(7);
    // Reaches past the highest ordinary segment, which ends by 20000 + 120 * 4 = 20480. The loop
    // after it fills the end of the channels, where the other segments start. Channels left at 0
    // would hide a wrong mapping.
    for (uint32_t c = 0; c < 21000; c++) channels[c] = uint8_t(fill());
    for (uint32_t c = VYRD_MAX_CHANNELS - 500; c < VYRD_MAX_CHANNELS; c++) channels[c] = uint8_t(fill());
    const ReferenceStringMapper reference(channels.data(), VYRD_MAX_CHANNELS);

    RandomPort random(2024);
    for (int i = 0; i < 3000; i++) {
        bool smart = false;
        const Json::Value config = random.port(smart);
        // One port in eight is inverted, which mixes inversion with ports of all kinds.
        const bool inverted = i % 8 == 0;
        Json::Value pins;
        pins["inverted"] = inverted;
        PixelString port(smart);
        // Inversion comes with the pin configuration; one without pins
        // leaves the port registry empty.
        ASSERT_TRUE(port.Init(config, inverted ? &pins : nullptr)) << SaveJsonToString(config);
        // Worked out from the same configuration without looking at the port, so the map and the
        // tables are checked together through the bytes they produce.
        const std::vector<uint8_t> expected = reference.portBytes(config, smart, inverted);
        const uint8_t* out = port.prepareOutput(channels.data());
        // Stops at the first difference; the configuration printed with it is enough to build a
        // test case of its own.
        ASSERT_EQ(std::vector<uint8_t>(out, out + port.outputChannels), expected)
            << "smart " << smart << ", inverted " << inverted << ": " << SaveJsonToString(config);
    }
}

} // namespace
