// The virtual display output loaded as the loader loads it: lights from
// the layout file drawn as discs of each size, clipped at the display's
// edges, in the colour of every colour code, checked on the model's
// pixels; layout lines and models it leaves out or refuses.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "ModelOutputRig.h"
#include "support/CapturedLog.h"

namespace {

using Pixel = std::pair<int, int>;

// Shared helpers: a test writes lights.txt, makes the output from an Entry, sends channels and
// reads the result back from the overlay model with PixelAt or Lit.
class VirtualDisplayTest : public ModelOutputTest {
protected:
    // The process id keeps the names of test processes that run at the same time apart.
    static std::string Unique(const std::string& name) { return name + std::to_string(getpid()); }
    // A valid entry that tests alter one member at a time. startChannel counts from 1, and
    // layoutFile is a plain name inside the config folder.
    static Json::Value Entry(int startChannel, const std::string& modelName) {
        Json::Value entry;
        entry["type"] = "VirtualDisplay";
        entry["enabled"] = 1;
        entry["startChannel"] = startChannel;
        entry["channelCount"] = 300;
        entry["modelName"] = modelName;
        entry["pixelSize"] = 1;
        entry["layoutFile"] = "lights.txt";
        return entry;
    }
    // A 40 x 4 model that is shown nowhere.
    static std::string Display() {
        addModel(R"({"Name": ")" + Unique("display") + R"(", "Type": "Matrix", "Width": 40, "Height": 4})");
        return Unique("display");
    }
    static std::vector<int> PixelAt(PixelOverlayModel* model, int x, int y) {
        // Starts at -1, so a pixel that was never read differs from every real colour, black
        // included.
        int r = -1, g = -1, b = -1;
        model->getPixelValue(x, y, r, g, b);
        return {r, g, b};
    }
    // Every pixel that is not black; a light drawn in black does not count.
    static std::set<Pixel> Lit(PixelOverlayModel* model) {
        std::set<Pixel> lit;
        for (int y = 0; y < model->getHeight(); y++) {
            for (int x = 0; x < model->getWidth(); x++) {
                if (PixelAt(model, x, y) != std::vector<int>{0, 0, 0}) {
                    lit.insert({x, y});
                }
            }
        }
        return lit;
    }
};

// One pixel size and the offsets, relative to the light's position, that it must cover.
struct DiscCase {
    int pixelSize;
    std::vector<Pixel> disc;  // the offsets a light covers
};

class VirtualDisplayDiscs : public VirtualDisplayTest, public ::testing::WithParamInterface<DiscCase> {};

// Lights inside, at the top-left corner and just past the bottom-right
// corner of a 16 x 12 framebuffer display made from the legacy entry.
TEST_P(VirtualDisplayDiscs, LightsAreDiscsOfThePixelSizeClippedAtTheEdges) {
    const std::string device = Unique("vd");
    root.addScreen(device, {16, 12, 32, 0});
    // Colour code 11 takes the colour from the line itself, so the lights are white whatever the
    // channels hold. The comment line and the blank line must be passed over.
    media.write("config/lights.txt", "# x,y,channel,channels,code,colour\n"
                                     "5,5,1,3,11,#FFFFFF\n"
                                     "0,0,1,3,11,#FFFFFF\n"
                                     "\n"
                                     "16,12,1,3,11,#FFFFFF\n");
    Json::Value entry = Entry(1, "");
    // Without a model name, the width, height and device below describe the display.
    entry.removeMember("modelName");
    entry["width"] = 16;
    entry["height"] = 12;
    entry["device"] = "/dev/" + device;
    entry["pixelSize"] = GetParam().pixelSize;
    auto output = createOutput("VirtualDisplay", entry);
    ASSERT_EQ(output->Init(entry), 1);
    // The lookup has to follow Init, which makes the model for the device.
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel("FB - " + device);
    ASSERT_NE(model, nullptr);
    output->SendData(channels.data());

    std::set<Pixel> expected;
    // Builds the expected pixels by moving the disc to each light and dropping what falls outside.
    // The light at 16,12 lies past the last pixel 15,11: the small disc leaves nothing of it,
    // while size 4 still lights 15,11 through the offset -1,-1.
    for (const Pixel& light : {Pixel{5, 5}, Pixel{0, 0}, Pixel{16, 12}}) {
        for (const auto& [dx, dy] : GetParam().disc) {
            const int x = light.first + dx;
            const int y = light.second + dy;
            if (x >= 0 && y >= 0 && x < 16 && y < 12) {
                expected.insert({x, y});
            }
        }
    }
    EXPECT_EQ(Lit(model), expected);
    std::vector<uint8_t> shown(16 * 12 * 3);
    model->getPixels(shown.data());
    EXPECT_EQ(root.picture(device), shown) << "the framebuffer shows the model";
}

// Sizes 1 to 3 cover the same three pixels: the light, its left neighbour and the one above. Size
// 4 covers the 3 x 3 block around the light plus one pixel further left and one further up.
const std::vector<Pixel> SMALL_DISC = {{-1, 0}, {0, -1}, {0, 0}};
INSTANTIATE_TEST_SUITE_P(
    PixelSizes, VirtualDisplayDiscs,
    ::testing::Values(DiscCase{1, SMALL_DISC}, DiscCase{2, SMALL_DISC}, DiscCase{3, SMALL_DISC},
                      DiscCase{4, {{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0}, {0, 1}, {1, -1},
                                   {1, 0}, {1, 1}}}),
    [](const auto& info) { return "Size" + std::to_string(info.param.pixelSize); });

TEST_F(VirtualDisplayTest, EveryColourCodeGivesItsColour) {
    // One layout line: its channel count and colour code, the bytes put in its channels, and the
    // red, green and blue expected on the model.
    struct Light {
        int channels;
        int code;
        std::vector<int> values;
        std::vector<int> colour;
    };
    // The order of the rows matters, because a code that does not suit the channel count keeps the
    // colour of the light before it. The row with 3 channels and code 7 shows 30,20,10 from the
    // code 5 row above it. With four channels, a fourth byte of 0 leaves the first three as the
    // colour, and 255 gives white.
    const std::vector<Light> lights = {
        {2, 0, {50, 60}, {0, 0, 0}},  // no colour: the frame's first is black
        {3, 0, {10, 20, 30}, {10, 20, 30}},
        {3, 1, {10, 20, 30}, {10, 30, 20}},
        {3, 2, {10, 20, 30}, {20, 10, 30}},
        {3, 3, {10, 20, 30}, {30, 10, 20}},
        {3, 4, {10, 20, 30}, {20, 30, 10}},
        {3, 5, {10, 20, 30}, {30, 20, 10}},
        {3, 7, {1, 2, 3}, {30, 20, 10}},  // a one-channel code: the previous colour
        {1, 7, {200}, {200, 0, 0}},
        {2, 0, {1, 2}, {200, 0, 0}},
        {1, 8, {200}, {200, 200, 200}},
        {1, 9, {200}, {0, 0, 200}},
        {1, 10, {200}, {0, 200, 0}},
        {3, 11, {1, 2, 3}, {0x12, 0x34, 0x56}},
        {4, 0, {10, 20, 30, 0}, {10, 20, 30}},
        {4, 0, {10, 20, 30, 255}, {255, 255, 255}},
        {1, 0, {7}, {255, 255, 255}},  // a three-channel code: the previous colour
    };
    // Not 1, so the test also shows that a light's channel is counted from the output's own start.
    const int start = 101;
    std::string layout;
    int channel = start;
    for (size_t i = 0; i < lights.size(); i++) {
        // Lights stand two columns apart because a disc of size 1 also covers the pixel to its
        // left: the light at 4 covers 3 and 4, clear of the one at 2. The last of the 17 is at 34,
        // within the 40 columns.
        layout += std::to_string(2 + 2 * i) + ",1," + std::to_string(channel) + "," +
                  std::to_string(lights[i].channels) + "," + std::to_string(lights[i].code) + ",#123456\n";
        for (int value : lights[i].values) {
            // Channels count from 1 and the array from 0. The increment leaves channel at the next
            // light's first channel.
            channels[channel++ - 1] = static_cast<uint8_t>(value);
        }
    }
    media.write("config/lights.txt", layout);
    const Json::Value entry = Entry(start, Display());
    auto output = createOutput("VirtualDisplay", entry);
    ASSERT_EQ(output->Init(entry), 1);
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(entry["modelName"].asString());
    // A grey background shows that the black of the first light is really drawn and not just left
    // over.
    model->fillData(9, 9, 9);
    // The output is handed its own first channel, here the byte at index 100.
    output->SendData(channels.data() + start - 1);
    for (size_t i = 0; i < lights.size(); i++) {
        EXPECT_EQ(PixelAt(model, static_cast<int>(2 + 2 * i), 1), lights[i].colour) << "light " << i;
    }
}

TEST_F(VirtualDisplayTest, LayoutLinesThatCannotBeDrawnAreLeftOutWithTheReason) {
    const int start = 8388601;  // 1-based; the last 8 channels
    media.write("config/lights.txt", "1,1,8388606,3,11,#0000FF\n"
                                     "2,1,8388607,3,0,#000000\n"
                                     "3,1,8388600,1,8,#000000\n"
                                     "4,1,8388602,1,8\n"
                                     "5,1,8388602,1,12,#000000\n"
                                     "6,1,8388602,5,0,#000000\n"
                                     "7,1,8388602,1,8,red\n"
                                     "x,1,8388602,1,8,#000000\n"
                                     "8,2,8388603,1,8,#000000\n");
    CapturedLog log("warn");
    const Json::Value entry = Entry(start, Display());
    auto output = createOutput("VirtualDisplay", entry);
    ASSERT_EQ(output->Init(entry), 1);
    for (const char* reason : {"lights.txt line 2: its channels pass the last channel 8388608",
                               "line 3: channel 8388600 is before this output's first channel 8388601",
                               "line 4: it has 5 fields", "line 5: the colour code must be 0 to 11",
                               "line 6: a light has 1 to 4 channels", "line 7: the colour must be written #RRGGBB",
                               "line 8: x, y, channel, channels and code must be whole numbers"}) {
        EXPECT_TRUE(log.contains(reason)) << reason << "\n" << log.text();
    }
    std::vector<Pixel> ranges;
    output->GetRequiredChannelRanges([&](int first, int last) { ranges.emplace_back(first, last); });
    EXPECT_EQ(ranges, (std::vector<Pixel>{{8388602, 8388607}}));

    channels[8388602] = 77;
    output->SendData(channels.data() + start - 1);
    // Three pixels for each drawn light: the first three around 1,1 except 7,2, which belongs with
    // 8,1 and 8,2 to the light at 8,2.
    EXPECT_EQ(Lit(PixelOverlayManager::INSTANCE.getModel(entry["modelName"].asString())),
              (std::set<Pixel>{{0, 1}, {1, 0}, {1, 1}, {7, 2}, {8, 1}, {8, 2}}));
}

// One entry that Init must refuse, and the text the log must then hold.
struct RefusalCase {
    const char* name;
    const char* entry;  // members replacing those of an entry on the display model
    const char* model;  // made first, when not empty
    const char* logged;
};

class VirtualDisplayRefusals : public VirtualDisplayTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(VirtualDisplayRefusals, RefuseWithTheReasonInTheLog) {
    const RefusalCase& c = GetParam();
    // The layout is valid, so the replaced members alone cause the refusal.
    media.write("config/lights.txt", "1,1,1,3,0,#000000\n");
    if (*c.model) {
        addModel(c.model);
    }
    Json::Value entry = Entry(1, Display());
    Json::Value members;
    ASSERT_TRUE(LoadJsonFromString(c.entry, members));
    // The case's members replace those of the valid entry; the others stay as they are.
    MergeJsonValues(entry, members);
    CapturedLog log("warn");
    // Init gives 0 for a refusal, where the tests above expect 1.
    EXPECT_EQ(createOutput("VirtualDisplay", entry)->Init(entry), 0);
    EXPECT_TRUE(log.contains(c.logged)) << log.text();
}

// LowerCaseNameWins gives both spellings, and the name in the log shows which was used. In
// ModelPastThePicture the picture has 4 x 2 x 3 = 24 bytes; start channel 2 skips one byte, so 24
// channels end at byte 25.
INSTANTIATE_TEST_SUITE_P(
    Entries, VirtualDisplayRefusals,
    ::testing::Values(
        RefusalCase{"UnknownModel", R"({"modelName": "Nowhere"})", "", "Invalid Pixel Overlay Model: 'Nowhere'"},
        RefusalCase{"NoModelName", R"({"modelName": ""})", "", "Empty Pixel Overlay Model name"},
        RefusalCase{"LowerCaseNameWins", R"({"ModelName": "display", "modelName": "Nowhere"})", "",
                    "Invalid Pixel Overlay Model: 'Nowhere'"},
        RefusalCase{"MissingLayout", R"({"layoutFile": "none.txt"})", "", "none.txt does not exist"},
        RefusalCase{"LayoutOutsideConfig", R"({"layoutFile": "../settings"})", "",
                    "\"layoutFile\" '../settings' must be the plain name of a file in the config folder"},
        RefusalCase{"HugePixels", R"({"pixelSize": 100000})", "", "pixel size 100000 is larger than 255"},
        // The model is drawn over the display's picture, 4 x 2 pixels: one
        // byte later it would write past it.
        RefusalCase{"ModelPastThePicture", R"({"modelName": "strip-late"})",
                    R"({"Name": "strip-late", "Type": "Channel", "StartChannel": 2, "ChannelCount": 24,
                        "StringCount": 2, "StartCorner": "TL"})",
                    "writes 25 bytes where it is drawn, past the 24 bytes of the display's picture"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
