// Models of type "FB": their pixels reach the framebuffer file of a fixture
// tree in each pixel format, stretched over the screen, and the buffer
// handed to doOverlay is never written; framebuffers that cannot be used
// refuse the model with the reason.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "overlays/ModelTestSupport.h"
#include "overlays/PixelOverlayManager.h"
#include "support/CapturedLog.h"
#include "support/FrameBufferSysroot.h"

namespace {

class FrameBufferModelTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the manager, which outlives each test,
    // lets go of its models while the fixture tree still exists.
    void TearDown() override { PixelOverlayManager::INSTANCE.Cleanup(); }

    // A model of `width` x `height` on the framebuffer `device`, made by the
    // overlay manager; null when it refused it.
    PixelOverlayModel* make(const std::string& device, int width, int height) {
        Json::Value config = ModelConfig(R"({"Name": "screen", "Type": "FB"})");
        config["Width"] = width;
        config["Height"] = height;
        config["Device"] = device;
        PixelOverlayManager::INSTANCE.addModel(config);
        // ModelConfig has appended the process id to the name, so the lookup must take it from
        // config; plain "screen" would find nothing.
        return PixelOverlayManager::INSTANCE.getModel(config["Name"].asString());
    }

    FrameBufferSysroot root;
};

// Colours whose low bits are 0, so that 16-bit pixels keep them.
std::vector<uint8_t> Pattern(int width, int height) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            rgb.insert(rgb.end(), {static_cast<uint8_t>(8 * x + 8), static_cast<uint8_t>(4 * y + 4),
                                   static_cast<uint8_t>(0xF8 - 8 * (x + y))});
        }
    }
    return rgb;
}

struct FormatCase {
    const char* name;
    int bitsPerPixel;
    int stride;
};

class FrameBufferFormats : public FrameBufferModelTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FrameBufferFormats, ShowsThePixelsAndLeavesTheHandedBufferAlone) {
    root.addScreen("fb3", {5, 3, GetParam().bitsPerPixel, GetParam().stride});
    PixelOverlayModel* model = make("fb3", 5, 3);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->overlayReach(), 0);
    const std::vector<uint8_t> pattern = Pattern(5, 3);
    model->setData(pattern.data());

    // The 45 bytes for 5 x 3 pixels get 16 spare ones behind them, so that a write past the end of
    // the picture shows up as well.
    std::vector<uint8_t> handed(5 * 3 * 3 + 16, 0x5A);
    model->doOverlay(handed.data());
    EXPECT_EQ(root.picture("fb3"), pattern);
    EXPECT_EQ(handed, std::vector<uint8_t>(handed.size(), 0x5A));
    // Drawing has consumed the data that setData marked as changed.
    EXPECT_FALSE(model->bufferIsDirty());

    // The overlay manager draws it the same way while it is on.
    model->setState(PixelOverlayState::Enabled);
    model->fillData(0x80, 0x40, 0x20);
    PixelOverlayManager::INSTANCE.doOverlays(handed.data());
    // Byte 22 is the green of pixel 7, which is x = 2, y = 1. All three fill values also fit
    // 16-bit pixels without loss.
    EXPECT_EQ(root.picture("fb3")[3 * 7 + 1], 0x40);
    EXPECT_EQ(handed, std::vector<uint8_t>(handed.size(), 0x5A));
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, FrameBufferFormats,
                         ::testing::Values(FormatCase{"RGB565", 16, 0}, FormatCase{"BGR", 24, 0},
                                           FormatCase{"BGRX", 32, 0}, FormatCase{"PaddedLines", 32, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameBufferModelTest, StretchesTheModelOverTheWholeScreen) {
    root.addScreen("fb4", {4, 4, 24, 0});
    PixelOverlayModel* model = make("fb4", 2, 1);
    ASSERT_NE(model, nullptr);
    const std::vector<uint8_t> pair = {10, 20, 30, 40, 50, 60};
    model->setData(pair.data());
    // A null buffer is enough, because a model of this type must not touch what it is handed.
    model->doOverlay(nullptr);
    std::vector<uint8_t> expected;
    for (int y = 0; y < 4; y++) {
        // The model's 2 x 1 pixels meet a 4 x 4 screen, so each one covers two columns and all
        // four rows.
        expected.insert(expected.end(), {10, 20, 30, 10, 20, 30, 40, 50, 60, 40, 50, 60});
    }
    EXPECT_EQ(root.picture("fb4"), expected);
}

// Leaving out "Device" is not an error: the model is accepted, can be filled and takes part in
// doOverlay, but has no screen to write to.
TEST_F(FrameBufferModelTest, ACanvasWithoutDeviceDrawsNowhere) {
    Json::Value config = ModelConfig(R"({"Name": "canvas", "Type": "FB", "Width": 2, "Height": 1})");
    ASSERT_TRUE(PixelOverlayManager::INSTANCE.addModel(config));
    PixelOverlayModel* model = PixelOverlayManager::INSTANCE.getModel(config["Name"].asString());
    model->fillData(1, 2, 3);
    std::vector<uint8_t> handed(6, 0);
    model->doOverlay(handed.data());
    EXPECT_EQ(handed, std::vector<uint8_t>(6, 0));
}

struct RefusalCase {
    const char* name;
    const char* device;
    const char* file;      // of the screen fb5, rewritten; empty: none
    const char* contents;  // null: the file is removed
    const char* reason;
};

class FrameBufferRefusals : public FrameBufferModelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FrameBufferRefusals, RefuseTheModelWithTheReason) {
    const RefusalCase& c = GetParam();
    // The screen starts out usable and then at most one of its files is spoiled, so that the
    // refusal has a single cause.
    root.addScreen("fb5", {4, 2, 32, 0});
    // Three outcomes: a file with contents is rewritten, a file with null contents is removed, and
    // an empty file name leaves the screen intact, for cases where the device name alone must
    // cause the refusal.
    if (*c.file && c.contents) {
        root.write(c.file, c.contents);
    } else if (*c.file) {
        std::filesystem::remove(root.file(c.file));
    }
    // Has to exist before make is called, since the reason is logged while the manager handles the
    // model.
    CapturedLog log("warn");
    EXPECT_EQ(make(c.device, 4, 2), nullptr);
    EXPECT_TRUE(log.contains(c.reason)) << log.text();
}

// Each reason is a piece of the expected warning. For ShortStride, four pixels of 32 bits need 16
// bytes, so a stride of 8 cannot hold one line.
INSTANTIATE_TEST_SUITE_P(
    Framebuffers, FrameBufferRefusals,
    ::testing::Values(RefusalCase{"NotAPlainName", "../fb5", "", "", "must be a plain name such as fb0"},
                      RefusalCase{"NoDriver", "fb9", "", "", "fb9/virtual_size does not exist"},
                      RefusalCase{"NoDeviceNode", "fb5", "dev/fb5", nullptr, "cannot open"},
                      RefusalCase{"EightBits", "fb5", "sys/class/graphics/fb5/bits_per_pixel", "8\n",
                                  "bits_per_pixel is not 16, 24 or 32"},
                      RefusalCase{"NoSize", "fb5", "sys/class/graphics/fb5/virtual_size", "wide\n",
                                  "virtual_size reads 'wide'"},
                      RefusalCase{"ShortStride", "fb5", "sys/class/graphics/fb5/stride", "8\n",
                                  "stride is not a number of bytes between a line of 4 pixels (16) and"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
