// The ColorLight output loaded as the loader loads it, on one end of a veth
// pair in a network namespace of its own; the link's state and speed come
// from a fixture tree. At the far end a capture decodes the frames back
// into the cards' images and a fake card answers detection.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>

#include "ColorLightRig.h"
#include "PanelRig.h"
#include "channeloutput/ChannelLimits.h"
#include "core/NetNamespace.h"
#include "support/CapturedLog.h"
#include "support/ScopedSetting.h"

namespace panels {
namespace {

using namespace std::chrono_literals;

// Sends channel data through a real output over a veth pair and compares what arrives at the card
// end with rows computed independently from the same layout. A TestLayout yields both the output's
// JSON entry and the expected rows; showFrame() pushes one frame through and decodes the capture.
// Settings, link files and the fake card have to be in place before Init(), which reads the link
// state and asks for receivers. Further tests follow Init() alone: detection, link warnings and
// refused entries.
const char* const OUTPUT_END = "clout";
const char* const CARD_END = "clcard";

// The product wraps at 32 bits and its top byte is kept, so neighbouring channels get unlike
// values: channels 0, 1 and 2 give 0, 158 and 60. A row, pixel or colour that lands one place off
// therefore shows as a mismatch.
uint8_t Scrambled(uint32_t channel) { return static_cast<uint8_t>((channel * 2654435761u) >> 24); }
// The value curve for expectedRows() when an entry sets no gamma.
uint8_t Unchanged(uint8_t value) { return value; }

class ColorLightTest : public PanelTest {
protected:
    explicit ColorLightTest(std::string plugin = "matrix-ColorLight5a75") : PanelTest(std::move(plugin)) {}

    void SetUp() override {
        PanelTest::SetUp();
        // Has to come before the links are made, so that the pair is created in the test's own
        // namespace.
        REQUIRE_NET_NAMESPACE(ns);
        // Both ends are brought up because a veth end has carrier only while its peer is up too.
        // The chain stops at the first command that fails.
        ASSERT_TRUE(NetNamespace::ip({"link", "add", OUTPUT_END, "type", "veth", "peer", "name", CARD_END}) &&
                    NetNamespace::ip({"link", "set", CARD_END, "up"}) &&
                    NetNamespace::ip({"link", "set", OUTPUT_END, "up"}));
        // The state Init() accepts without a warning; the link tests write other values over it.
        link("up", "1000");
        channels.assign(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
    }

    // What the fixture tree shows of the output's interface.
    void link(const std::string& state, const std::string& speed) {
        sysroot.write(std::string("sys/class/net/") + OUTPUT_END + "/operstate", state + "\n");
        sysroot.write(std::string("sys/class/net/") + OUTPUT_END + "/speed", speed + "\n");
    }

    // One output pass: the rows go out in PrepData, the display frame in
    // the next SendData. The images the card end saw.
    std::vector<CardImage> showFrame(ChannelOutput& output, CardPeer& card, const TestLayout& layout) {
        // The two calls take different pointers: PrepData() gets the start of the whole channel
        // buffer, SendData() the output's own first channel.
        output.PrepData(channels.data());
        output.SendData(channels.data() + output.GetStartChannel());
        std::vector<CardImage> images;
        const auto end = std::chrono::steady_clock::now() + 5s;
        do {
            std::this_thread::sleep_for(5ms);
            // The whole capture is decoded again on each pass until the last image has its display
            // frame. After 5 seconds the images are returned as they are, perhaps none, so callers
            // check the size before they index.
            images = DecodeCardImages(card.frames(), layout.rowCount(), layout.rowSize());
        } while ((images.empty() || images.back().displayFrames == 0) && std::chrono::steady_clock::now() < end);
        return images;
    }

    // value receives the offset from start, not the absolute channel number.
    void fill(uint32_t start, uint32_t count, const std::function<uint8_t(uint32_t)>& value) {
        for (uint32_t c = 0; c < count; c++) {
            channels[start + c] = value(c);
        }
    }

    NetNamespace ns;
    std::vector<uint8_t> channels;
};

// Panels in a row along each output, output o below output o - 1.
TestLayout Chains(int panelWidth, int panelHeight, int outputs, int chain, const std::string& orientation) {
    TestLayout layout{panelWidth, panelHeight, {}};
    for (int o = 0; o < outputs; o++) {
        for (int n = 0; n < chain; n++) {
            // Chains(64, 32, 2, 4, "N") puts the last panel, output 1 at chain position 3, at x
            // 192 and y 32, which makes a matrix of 256 x 64 pixels.
            layout.panels.push_back({o, n, orientation, n * panelWidth, o * panelHeight});
        }
    }
    return layout;
}

struct LayoutCase {
    const char* name;
    TestLayout layout;
    // Pairs of first pixel and pixel count, in sending order; one list holds for all rows of the
    // case.
    std::vector<RowPiece> rowPieces;  // how every row goes out
};
// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ColorLightLayout : public ColorLightTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ColorLightLayout, CardsShowTheMatrixAsLaidOut) {
    // With the version given, the silent card end brings no warning about missing receivers, which
    // this test's empty warning list relies on.
    ScopedSetting firmware("ColorlightFirmwareVersion", 12);
    const TestLayout& layout = GetParam().layout;
    CardPeer card(CARD_END, {});
    ASSERT_TRUE(card.ok());
    Json::Value entry = layout.entry(OUTPUT_END);
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
    EXPECT_EQ(output->GetOutputType(), "ColorLight Panels");
    // Three channels a pixel: the chains of four make 256 x 64 x 3 = 49152.
    const uint32_t count = uint32_t(layout.width()) * layout.height() * 3;
    EXPECT_EQ(output->GetChannelCount(), count) << "the configured count is replaced by the layout's";

    fill(0, count, Scrambled);
    const std::vector<CardImage> images = showFrame(*output, card, layout);
    ASSERT_EQ(images.size(), 1u);
    const CardImage& image = images[0];
    EXPECT_TRUE(image.wellFormed);
    EXPECT_EQ(image.brightnessFrames, 1);
    EXPECT_EQ(image.brightnessLevel, 255) << "no \"brightness\" is full brightness";
    EXPECT_EQ(image.displayFrames, 1);
    for (int row = 0; row < layout.rowCount(); row++) {
        EXPECT_EQ(image.pieces[row], GetParam().rowPieces) << "row " << row;
    }
    const std::vector<uint8_t> expected = layout.expectedRows(Scrambled, Unchanged);
    ASSERT_EQ(image.rows.size(), expected.size());
    size_t wrong = 0;
    size_t first = 0;
    for (size_t i = 0; i < expected.size(); i++) {
        // The increment runs only on a mismatch, so wrong counts them all while first keeps the
        // index of the earliest. With rows of 768 bytes, index 1540 is reported as row 2, byte 4.
        if (image.rows[i] != expected[i] && wrong++ == 0) {
            first = i;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at row " << first / layout.rowSize() << ", byte " << first % layout.rowSize();
}

// A panel turned by a quarter covers 16 columns and 32 rows of the matrix, which is why the last
// one sits at x 16 and not at 32. The rows sent still follow the chain: two panels of 32 pixels
// give 64, however they are turned.
TestLayout TurnedPanels() {
    // Four 32 x 16 panels, two on each output, every orientation and
    // colour order mixed, the matrix counted from its bottom row.
    TestLayout layout{32, 16,
                      {{0, 0, "N", 0, 0, "GRB"},
                       {0, 1, "U", 32, 0},
                       {1, 0, "L", 0, 16, "BGR"},
                       {1, 1, "Right", 16, 16}},
                      false, "RGB", 1};
    return layout;
}

TestLayout LegacyTurns() {
    // A copy, so the two cases differ only in the legacy flag and in panel 1's orientation text.
    TestLayout layout = TurnedPanels();
    layout.legacy = true;
    layout.panels[1].orientation = "";  // laid out upside down
    return layout;
}

// The closing lambda turns each name into part of the test's name, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ColorLightLayout,
    ::testing::Values(
        // Two outputs of four 64 x 32 panels: 64 rows of 768 bytes, one
        // frame each.
        LayoutCase{"LegacyChainsOfFour", Chains(64, 32, 2, 4, "N"), {{0, 256}}},
        LayoutCase{"Version2ChainsOfFour", [] {
                       // The same panels as in the case before, with only the entry's form
                       // changed, so the same rows have to come out.
                       TestLayout l = Chains(64, 32, 2, 4, "N");
                       l.legacy = false;
                       return l;
                   }(), {{0, 256}}},
        LayoutCase{"Version2TurnsAndColourOrders", TurnedPanels(), {{0, 64}}},
        LayoutCase{"LegacyTurns", LegacyTurns(), {{0, 64}}},
        // 600 pixels a row: a piece of 497 and one of 103.
        LayoutCase{"SixHundredPixelRows", Chains(40, 4, 1, 15, "N"), {{0, 497}, {497, 103}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The level sent is the percentage of 255 cut to an integer: 50 gives 50 x 255 / 100 = 127. Values
// above 100 count as 100, and zero or an absent key means full.
struct LevelCase {
    const char* name;
    Json::Value brightness;  // null: absent
    const char* gamma;       // nullptr: absent
    int firmware;
    int level;
    int copies;  // of the brightness and display frames
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ColorLightLevels : public ColorLightTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ColorLightLevels, BrightnessGammaAndFirmware) {
    const LevelCase& c = GetParam();
    ScopedSetting firmware("ColorlightFirmwareVersion", c.firmware);
    const TestLayout layout = Chains(16, 16, 1, 1, "N");  // 256 pixels: every channel value
    CardPeer card(CARD_END, {});
    Json::Value entry = layout.entry(OUTPUT_END);
    // The key is left out altogether rather than written as null, so the output's own default is
    // what gets tested.
    if (!c.brightness.isNull()) {
        entry["brightness"] = c.brightness;
    }
    if (c.gamma) {
        entry["gamma"] = c.gamma;
    }
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    // Dividing by 3 gives the three colours of a pixel the same value, and pixel n the value n, so
    // one frame covers the entire curve.
    fill(0, 256 * 3, [](uint32_t channel) { return static_cast<uint8_t>(channel / 3); });
    const std::vector<CardImage> images = showFrame(*output, card, layout);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0].wellFormed);
    EXPECT_EQ(images[0].brightnessLevel, c.level);
    EXPECT_EQ(images[0].displayLevel, c.level);
    EXPECT_EQ(images[0].brightnessFrames, c.copies);
    EXPECT_EQ(images[0].displayFrames, c.copies);
    // The curve: 255 x (v / 255)^gamma, cut to an integer; a gamma outside
    // 0.01 ... 50 is none.
    float gamma = c.gamma ? static_cast<float>(atof(c.gamma)) : 1.0f;
    gamma = gamma < 0.01f || gamma > 50.0f ? 1.0f : gamma;
    // The cut matters: at gamma 2.2 the value 128 gives 55.98 and must arrive as 55, where
    // rounding would give 56.
    EXPECT_EQ(images[0].rows, layout.expectedRows([](uint32_t channel) { return uint8_t(channel / 3); },
                                                  [gamma](uint8_t v) {
                                                      return uint8_t(255.0 * pow(v / 255.0, double(gamma)));
                                                  }));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ColorLightLevels,
    ::testing::Values(LevelCase{"HalfOnFirmware13", 50, "2.2", 13, 127, 2},
                      // 100 x 2.55 is 254.99... in double precision: the level
                      // is counted in integers.
                      LevelCase{"FullOnFirmware12", 100, "1.8", 12, 255, 1},
                      LevelCase{"AboveFullCountsAsFull", 180, "0.001", 12, 255, 1},
                      LevelCase{"ZeroIsFull", 0, "99", 14, 255, 2},
                      LevelCase{"AbsentIsFull", Json::Value(), nullptr, 12, 255, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct DetectCase {
    const char* name;
    std::vector<FakeReceiver> cards;
    // One request more than there are cards, since the last one goes unanswered: two cards are
    // asked as 0, 1 and 2.
    std::vector<int> asked;
    int copies;  // the highest firmware from 13 on doubles the frames
};
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

// Loaded under the plug-in's own name; the other cases load it under the
// alias the panel loader asks for.
class ColorLightDetect : public ColorLightTest, public ::testing::WithParamInterface<DetectCase> {
protected:
    ColorLightDetect() : ColorLightTest("ColorLight5a75") {}
};

TEST_P(ColorLightDetect, FindsTheCardsAndTheirFirmware) {
    const DetectCase& c = GetParam();
    // No firmware version is set here, so Init() has to learn it over the wire, and the fake card
    // must be listening before that call.
    CardPeer card(CARD_END, c.cards, OUTPUT_END);
    ASSERT_TRUE(card.ok());
    const TestLayout layout = Chains(32, 16, 1, 2, "N");
    Json::Value entry = layout.entry(OUTPUT_END);
    CapturedLog log("info");
    auto output = createOutput(entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(warnings());
    EXPECT_EQ(card.detectIndexes(), c.asked) << "receivers are asked in turn up to the first silent one";
    for (int promiscuity : card.promiscuityWhileDetecting()) {
        EXPECT_EQ(promiscuity, 1) << "replies to other addresses are taken while detecting";
    }
    EXPECT_EQ(Promiscuity(OUTPUT_END), 0) << "the interface is left as it was";
    const std::string noCards = std::string("ColorLight: No receiver cards were detected on interface ") + OUTPUT_END;
    // An absent card only warns here and Init() still returns 1; the same finding refuses the
    // output once ColorlightLinkDownDisable is set.
    if (c.cards.empty()) {
        EXPECT_EQ(warnings(), std::vector<std::string>{noCards});
    } else {
        EXPECT_TRUE(warnings().empty()) << ::testing::PrintToString(warnings());
        EXPECT_TRUE(log.contains("Found " + std::to_string(c.cards.size()) + " ColorLight receiver(s)"))
            << log.text();
        // The last card's version is looked up in the log, while the number of copies follows the
        // highest one: with 13.2 and 12.9 the log must name v12.9 and the frames still go out
        // twice.
        EXPECT_TRUE(log.contains("- Firmware Version    : v" + std::to_string(c.cards.back().firmwareMajor) + "." +
                                 std::to_string(c.cards.back().firmwareMinor)))
            << log.text();
    }

    // Drops the frames captured during detection, so that only the output pass is decoded.
    card.clear();
    const std::vector<CardImage> images = showFrame(*output, card, layout);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].brightnessFrames, c.copies);
    EXPECT_EQ(images[0].displayFrames, c.copies);
}

INSTANTIATE_TEST_SUITE_P(Cards, ColorLightDetect,
                         ::testing::Values(DetectCase{"None", {}, {0}, 1},
                                           DetectCase{"OneOnFirmware12", {{12, 3}}, {0, 1}, 1},
                                           DetectCase{"OneOnFirmware13", {{13, 1}}, {0, 1}, 2},
                                           DetectCase{"TwoUpTo13", {{13, 2}, {12, 9}}, {0, 1, 2}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ColorLightTest, NoCardsRefusesTheOutputWhenLinkDownDisables) {
    ScopedSetting disable("ColorlightLinkDownDisable", 1);
    CardPeer card(CARD_END, {});
    Json::Value entry = Chains(32, 16, 1, 1, "N").entry(OUTPUT_END);
    EXPECT_EQ(createOutput(entry)->Init(entry), 0);
    EXPECT_EQ(warnings(),
              std::vector<std::string>{std::string("ColorLight: No receiver cards were detected on interface ") +
                                       OUTPUT_END});
}

TEST_F(ColorLightTest, DetectionEndsWhileFramesKeepArriving) {
    CardPeer card(CARD_END, {}, "", true);
    Json::Value entry = Chains(32, 16, 1, 1, "N").entry(OUTPUT_END);
    auto output = createOutput(entry);
    // Init() runs on a thread of its own so that this one can time it. The future is declared
    // after output and is therefore destroyed first; its destructor waits for the thread, so the
    // output outlives the call.
    auto init = std::async(std::launch::async, [&] { return output->Init(entry); });
    // Without its own end the window would last as long as the stream.
    const bool ended = init.wait_for(20s) == std::future_status::ready;
    const size_t streamed = card.noiseSent();
    // The stream has to stop before the assertion below. If detection were still waiting, leaving
    // the test would block in the future's destructor for as long as frames kept coming.
    card.stopNoise();
    ASSERT_TRUE(ended) << "detection still waits while frames keep arriving";
    EXPECT_EQ(init.get(), 1);
    EXPECT_GT(streamed, 10u) << "frames were arriving all along";
    EXPECT_EQ(card.detectIndexes(), std::vector<int>{0});
}

struct LinkCase {
    const char* name;
    const char* state;
    const char* speed;
    int linkDownDisable;
    int result;
    // The text that follows the interface name in the message.
    const char* warning;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ColorLightLink : public ColorLightTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(ColorLightLink, WarnsAndRefusesWhenLinkDownDisables) {
    const LinkCase& c = GetParam();
    ScopedSetting firmware("ColorlightFirmwareVersion", 12);
    ScopedSetting disable("ColorlightLinkDownDisable", c.linkDownDisable);
    // Replaces the good link from SetUp(), and has to do so before Init() looks at it.
    link(c.state, c.speed);
    Json::Value entry = Chains(32, 16, 1, 1, "N").entry(OUTPUT_END);
    EXPECT_EQ(createOutput(entry)->Init(entry), c.result);
    const std::vector<std::string> shown = warnings();
    ASSERT_FALSE(shown.empty());
    // Only the first warning is compared, so others may follow. For a link that is down, the
    // missing link must be named ahead of its speed, although -1 is not 1000 either.
    EXPECT_EQ(shown.front(), std::string("ColorLight: Configured interface ") + OUTPUT_END + c.warning);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ColorLightLink,
    ::testing::Values(LinkCase{"DownRuns", "down", "-1", 0, 1, " does not have link"},
                      LinkCase{"DownRefused", "down", "-1", 1, 0, " does not have link"},
                      LinkCase{"SlowRuns", "up", "100", 0, 1, " is not 1000Mbps Capable"},
                      LinkCase{"SlowRefused", "up", "100", 1, 0, " is not 1000Mbps Capable"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    // Spoils one value of an otherwise valid entry for four panels, two on each of two outputs.
    std::function<void(Json::Value&)> change;
    const char* warning;  // the start of it
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ColorLightRefusal : public ColorLightTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ColorLightRefusal, RefusesWithAWarning) {
    ScopedSetting firmware("ColorlightFirmwareVersion", 12);
    Json::Value entry = Chains(32, 16, 2, 2, "N").entry(OUTPUT_END);
    GetParam().change(entry);
    EXPECT_EQ(createOutput(entry)->Init(entry), 0);
    const std::vector<std::string> shown = warnings();
    // Exactly one warning: the entry is refused at its first fault, with no follow-up messages.
    ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
    // rfind() from position 0 can match only at the very start, so this tests for a prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(shown[0].rfind(GetParam().warning, 0), 0u) << shown[0];
}

// Linux interface names hold at most 15 characters, and the long one has 16. Panels are numbered
// in the order Chains() adds them, so panel 2 is the first on output 1. The last case needs 64 x
// 32 x 3 = 6144 channels and starts just too late for them to end within VYRD_MAX_CHANNELS.
INSTANTIATE_TEST_SUITE_P(
    Entries, ColorLightRefusal,
    ::testing::Values(
        RefusalCase{"PathInInterfaceName", [](Json::Value& e) { e["interface"] = "../../../tmp"; },
                    "ColorLight: \"../../../tmp\" is not a network interface name"},
        RefusalCase{"LongInterfaceName", [](Json::Value& e) { e["interface"] = "sixteencharsname"; },
                    "ColorLight: \"sixteencharsname\" is not a network interface name"},
        RefusalCase{"EmptyInterfaceName", [](Json::Value& e) { e["interface"] = ""; },
                    "ColorLight: \"\" is not a network interface name"},
        RefusalCase{"NegativeOutput", [](Json::Value& e) { e["panels"][1]["outputNumber"] = -1; },
                    "ColorLight: panel 1 is on output -1"},
        RefusalCase{"NegativePanelNumber", [](Json::Value& e) { e["panels"][2]["panelNumber"] = -3; },
                    "ColorLight: panel 2 is on output 1 at chain position -3"},
        RefusalCase{"PastTheChannelBuffer",
                    [](Json::Value& e) { e["startChannel"] = int(VYRD_MAX_CHANNELS) - 64 * 32 * 3 + 2; },
                    "ColorLight: the panels need 6144 channels from channel"}),

    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace panels
