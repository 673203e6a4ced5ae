// The framebuffer matrix output loaded as the loader loads it: the legacy
// entry that makes a framebuffer model and shows the channels on it
// (flipped with "invert"), automatic model names, and the entries it
// refuses with a warning.

#include <gtest/gtest.h>

#include "ModelOutputRig.h"
#include "support/CapturedLog.h"

namespace {

class FBMatrixTest : public ModelOutputTest {
protected:
    // Adds the process id, so test processes running at the same time use different model names.
    static std::string Unique(const std::string& name) { return name + "-" + std::to_string(getpid()); }
    // A 4 x 2 canvas that is not shown anywhere.
    static std::string Canvas() {
        addModel(R"({"Name": ")" + Unique("canvas") + R"(", "Type": "FB", "Width": 4, "Height": 2})");
        return Unique("canvas");
    }
    // An enabled entry with a one-based start channel. The count of 100 fits none of the models
    // used here, so a test can tell that Init replaced it with the model's own size: 6144 for the
    // 64 x 32 screen, 24 for the 4 x 2 canvas.
    static Json::Value Entry(int startChannel) {
        Json::Value entry;
        entry["type"] = "FBMatrix";
        entry["enabled"] = 1;
        entry["startChannel"] = startChannel;
        entry["channelCount"] = 100;
        return entry;
    }
};

// The parameter is the "invert" setting, 0 or 1.
class FBMatrixInvert : public FBMatrixTest, public ::testing::WithParamInterface<int> {};

TEST_P(FBMatrixInvert, TheLegacyEntryMakesTheFramebufferModelAndShowsTheChannelsOnIt) {
    const int invert = GetParam();
    root.addScreen("fb1", {64, 32, 32, 0});
    Json::Value entry = Entry(11);
    entry["device"] = "/dev/fb1";
    entry["width"] = 64;
    entry["height"] = 32;
    entry["invert"] = invert;
    auto output = createOutput("FBMatrix", entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(WarningTexts());

    // The model is named after the device without its "/dev/" part, so "/dev/fb1" becomes "FB -
    // fb1".
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel("FB - fb1");
    ASSERT_NE(model, nullptr);
    Json::Value description;
    model->toJson(description);
    EXPECT_EQ(description["Type"], "FB");
    EXPECT_EQ(description["Device"], "fb1");
    EXPECT_EQ(description["autoCreated"], true);
    // 64 x 32 pixels of 3 bytes are 6144 channels.
    EXPECT_EQ(output->GetChannelCount(), 6144u) << "the configured count is replaced";
    std::vector<std::pair<int, int>> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    // The range counts from 0 and includes its last channel: configured channel 11 is index 10,
    // and the last one is 10 + 6143 = 6153.
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{10, 10 + 6143}}));

    for (int i = 0; i < 6144; i++) {
        // A row is 64 x 3 = 192 bytes. Without the i / 192 term every fourth row would be the
        // same, because 4 x 192 x 7 = 5376 is a multiple of 256, and a frame with misplaced rows
        // could pass. With it, each of the 32 rows starts with a different byte.
        channels[10 + i] = static_cast<uint8_t>(i * 7 + i / 192);
    }
    const std::vector<uint8_t> before = channels;
    // PrepData gets the start of the whole buffer, while SendData gets a pointer to the output's
    // own first channel, index 10.
    output->PrepData(channels.data());
    output->SendData(channels.data() + 10);
    EXPECT_EQ(channels, before) << "the channel buffer is left as it was";

    const std::vector<uint8_t> picture = root.picture("fb1");
    ASSERT_EQ(picture.size(), 6144u);
    for (int y = 0; y < 32; y++) {
        // With invert, channel row 0 is expected on screen row 31 and row 31 on row 0. Only the
        // order of the rows changes; the bytes within a row keep theirs.
        const int shown = invert ? 31 - y : y;
        ASSERT_TRUE(std::equal(channels.begin() + 10 + y * 192, channels.begin() + 10 + (y + 1) * 192,
                               picture.begin() + shown * 192))
            << "channel row " << y;
    }

    // While the model is on, the overlay manager draws it; the output only
    // hands it the frame.
    model->setState(PixelOverlayState::Enabled);
    // Changes one byte, so the new frame differs from the one on the screen. The screen must keep
    // the old picture, while the model must already hold the new value.
    channels[10] = static_cast<uint8_t>(channels[10] + 1);
    output->PrepData(channels.data());
    output->SendData(channels.data() + 10);
    EXPECT_EQ(root.picture("fb1"), picture);
    int r = 0, g = 0, b = 0;
    // The first channel is the red of the pixel at the left end of model row 0, or of row 31 when
    // inverted, so the flip is already present in the model's own data.
    model->getPixelValue(0, invert ? 31 : 0, r, g, b);
    EXPECT_EQ(r, channels[10]);
}

INSTANTIATE_TEST_SUITE_P(Invert, FBMatrixInvert, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Flipped" : "Upright"; });

TEST_F(FBMatrixTest, AutomaticModelsTakeTheFirstFreeName) {
    // The fixture's SetUp turns automatic models off, so this has to come before Init.
    PixelOverlayManager::INSTANCE.autoCreateModels = true;
    const std::string canvas = Canvas();
    // Takes the name that an entry without a description would get, which forces the first case on
    // to "VirtualMatrix-1".
    addModel(R"({"Name": "VirtualMatrix", "Type": "FB", "Width": 1, "Height": 1})");
    struct Case {
        const char* description;  // null: none
        const char* expected;
    };
    int start = 1;
    // The output of each round is gone when the next begins, but its automatic model is not: the
    // second "Sign" finds the name taken and becomes "Sign-1".
    for (const Case& c : {Case{nullptr, "VirtualMatrix-1"}, Case{"Sign", "Sign"}, Case{"Sign", "Sign-1"}}) {
        Json::Value entry = Entry(start);
        entry["modelName"] = canvas;
        if (c.description) {
            entry["description"] = c.description;
        }
        auto output = createOutput("FBMatrix", entry);
        ASSERT_EQ(output->Init(entry), 1);
        PixelOverlayModel* automatic = PixelOverlayManager::INSTANCE.getModel(c.expected);
        ASSERT_NE(automatic, nullptr) << c.expected << " in " << ::testing::PrintToString(modelNames());
        EXPECT_EQ(automatic->getType(), "Channel");
        // The model counts channels from 0, so the three rounds give 0, 24 and 48. Each has 4 x 2
        // x 3 = 24 channels, not the 100 of the entry.
        EXPECT_EQ(automatic->getStartChannel(), start - 1);
        EXPECT_EQ(automatic->getChannelCount(), 24);
        EXPECT_EQ(automatic->getWidth(), 4);
        EXPECT_EQ(automatic->getHeight(), 2);
        start += 24;
    }
}

struct RefusalCase {
    const char* name;
    const char* entry;  // members added to an entry from channel 1
    const char* model;  // made first, when not empty
    const char* warning;
    const char* logged;
};

class FBMatrixRefusals : public FBMatrixTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FBMatrixRefusals, RefuseWithAWarning) {
    const RefusalCase& c = GetParam();
    if (*c.model) {
        addModel(c.model);
    }
    // The screen exists in every case, so an entry naming fb2 is refused for its settings and not
    // for a missing device.
    root.addScreen("fb2", {8, 8, 32, 0});
    Json::Value entry = Entry(1);
    Json::Value members;
    ASSERT_TRUE(LoadJsonFromString(c.entry, members));
    // Members of the case replace those of the same name, so "startChannel": 8388600 takes the
    // place of 1 before the output is created.
    MergeJsonValues(entry, members);
    auto output = createOutput("FBMatrix", entry);
    CapturedLog log("warn");
    EXPECT_EQ(output->Init(entry), 0);
    // Comparing the whole list demands exactly one warning; SetUp has removed the earlier ones.
    EXPECT_EQ(WarningTexts(), std::vector<std::string>{c.warning});
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
}

// With no device, a zero width, or nothing left after "/dev/", no framebuffer model is named, so
// the complaint is about an empty model name. In the last case the 4 x 2 model needs 24 channels,
// and 8388600 + 24 - 1 = 8388623 lies past 8388608.
INSTANTIATE_TEST_SUITE_P(
    Entries, FBMatrixRefusals,
    ::testing::Values(
        RefusalCase{"NoDevice", R"({"width": 8, "height": 8})", "", "VirtualMatrix: Empty Pixel Overlay Model name", "Empty Pixel Overlay Model name"},
        RefusalCase{"ZeroWidth", R"({"width": 0, "height": 8, "device": "fb2"})", "",
                    "VirtualMatrix: Empty Pixel Overlay Model name", "Empty Pixel Overlay Model name"},
        RefusalCase{"EmptyDevice", R"({"width": 8, "height": 8, "device": "/dev/"})", "",
                    "VirtualMatrix: Empty Pixel Overlay Model name", "Empty Pixel Overlay Model name"},
        RefusalCase{"UnknownModel", R"({"modelName": "Nowhere"})", "",
                    "VirtualMatrix: Invalid Pixel Overlay Model: Nowhere",
                    "Invalid Pixel Overlay Model: 'Nowhere'"},
        RefusalCase{"DeviceOutsideDev", R"({"width": 8, "height": 8, "device": "/dev/../fb2"})", "",
                    "VirtualMatrix: Invalid Pixel Overlay Model: FB - ../fb2",
                    "must be a plain name such as fb0"},
        RefusalCase{"WrongType", R"({"width": "wide", "height": 8, "device": "fb2"})", "",
                    "VirtualMatrix: \"width\" must be an integer",
                    "FBMatrix output setting \"width\" must be an integer"},
        // The model is drawn from this output's first channel: one byte
        // later it would write past the output's last channel.
        RefusalCase{"ModelPastTheOutput", R"({"modelName": "strip-late"})",
                    R"({"Name": "strip-late", "Type": "Channel", "StartChannel": 2, "ChannelCount": 24,
                        "StringCount": 2, "StartCorner": "TL"})",
                    "VirtualMatrix: Invalid Pixel Overlay Model: strip-late",
                    "writes 25 bytes where it is drawn, past the 24 bytes of the 24 channels of this output"},
        RefusalCase{"PastTheChannelBuffer", R"({"modelName": "tall", "startChannel": 8388600})",
                    R"({"Name": "tall", "Type": "FB", "Width": 4, "Height": 2})",
                    "VirtualMatrix: Invalid Pixel Overlay Model: tall",
                    "needs channels 8388600 to 8388623, past the last channel 8388608"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FBMatrixTest, AChannelModelThatFitsTheOutputTakesItsFrames) {
    // 24 channels in 2 strings make 2 rows of 4 pixels, starting at the output's own first
    // channel, so the model just fits.
    addModel(R"({"Name": ")" + Unique("strip") + R"(", "Type": "Channel", "StartChannel": 1, "ChannelCount": 24,
                 "StringCount": 2, "StartCorner": "TL"})");
    Json::Value entry = Entry(1);
    entry["modelName"] = Unique("strip");
    auto output = createOutput("FBMatrix", entry);
    ASSERT_EQ(output->Init(entry), 1) << ::testing::PrintToString(WarningTexts());
    for (int i = 0; i < 24; i++) {
        channels[i] = static_cast<uint8_t>(i + 1);
    }
    output->PrepData(channels.data());
    output->SendData(channels.data());
    int r = 0, g = 0, b = 0;
    PixelOverlayManager::INSTANCE.getModel(Unique("strip"))->getPixelValue(1, 0, r, g, b);
    // Pixel (1, 0) is the second one in the top row. It takes indexes 3 to 5, which were filled
    // with 4, 5 and 6.
    EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({4, 5, 6}));
}

} // namespace
