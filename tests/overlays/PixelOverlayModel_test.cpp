// Pixel overlay models on their own: construction from configuration, the
// channel map, the shared data block, writes, states and child regions.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "overlays/PixelOverlayManager.h"
#include "overlays/PixelOverlayModel.h"
#include "overlays/ModelTestSupport.h"
#include "support/CapturedLog.h"

namespace {

// Models built straight from JSON are checked against values worked out by hand: their geometry
// and channel map, the bytes in their data block, and the buffer that doOverlay writes. Map
// entries count from the model's own first channel, while doOverlay writes from the start channel
// on, so the same pixel has a small index in getModelData and a shifted one in the output buffer.
// The overlay tests also set the manager's underlay probe, which decides whether the transparent
// states let anything through. It lives in the shared INSTANCE and has to go back to nullptr
// afterwards.
constexpr uint32_t NONE = ModelChannelMap::NO_CHANNEL;

// The three channels pixel (x, y) maps to.
std::vector<uint32_t> PixelChannels(const PixelOverlayModel& model, int x, int y) {
    const auto& map = model.getChannelMap();
    // The map holds three entries a pixel, row by row: pixel (1, 1) of a 64-wide canvas begins at
    // (64 + 1) * 3 = 195. The coordinates are not checked, so they must lie inside the model.
    const size_t entry = (static_cast<size_t>(y) * model.getWidth() + x) * 3;
    return {map[entry], map[entry + 1], map[entry + 2]};
}

struct ConstructionCase {
    const char* label;
    const char* config;
    int width, height, startChannel, channelCount;
    int x, y;                        // a pixel to look at
    std::vector<uint32_t> channels;  // its channels
};

class ModelConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ModelConstruction, GivesTheGeometryAndMap) {
    const ConstructionCase& c = GetParam();
    PixelOverlayModel model(ModelConfig(c.config));
    EXPECT_EQ(model.getWidth(), c.width);
    EXPECT_EQ(model.getHeight(), c.height);
    EXPECT_EQ(model.width, c.width);
    EXPECT_EQ(model.getStartChannel(), c.startChannel);
    EXPECT_EQ(model.getChannelCount(), c.channelCount);
    EXPECT_EQ(model.getChannelMap().size(), static_cast<size_t>(c.width) * c.height * 3);
    EXPECT_EQ(PixelChannels(model, c.x, c.y), c.channels);
    // Entries are offsets into the model's own data, so one at or past the channel count would
    // point outside the block.
    for (uint32_t entry : model.getChannelMap()) {
        EXPECT_TRUE(entry == NONE || entry < static_cast<uint32_t>(c.channelCount));
    }
}

// 300 channels are 100 nodes, so two strings give 50 x 2, and two strands a string fold that to 25
// x 4. In the folded model the first string ends at the left of row 1 with node 49, channels
// 147-149, and the second starts row 2 with node 50 at 150. PixelSize 4 divides 64 x 32 to 16 x 8,
// or 384 channels. Custom data separates cells with commas and rows with semicolons, and numbers
// nodes from 1: node 3 begins at channel 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelConstruction,
    ::testing::Values(
        ConstructionCase{"ChannelHorizontal",
                         R"({"Name": "h", "Type": "Channel", "StartChannel": 1, "ChannelCount": 300, "StringCount": 2,
                             "StrandsPerString": 1, "StartCorner": "TL", "Orientation": "horizontal"})",
                         50, 2, 0, 300, 0, 1, {150, 151, 152}},
        // Two strands: rows 1 and 3 run right to left.
        ConstructionCase{"TwoStrandsRow1",
                         R"({"Name": "s", "Type": "Channel", "StartChannel": 1, "ChannelCount": 300, "StringCount": 2,
                             "StrandsPerString": 2, "StartCorner": "TL"})",
                         25, 4, 0, 300, 0, 1, {147, 148, 149}},
        ConstructionCase{"TwoStrandsRow2",
                         R"({"Name": "s2", "Type": "Channel", "StartChannel": 1, "ChannelCount": 300, "StringCount": 2,
                             "StrandsPerString": 2, "StartCorner": "TL"})",
                         25, 4, 0, 300, 0, 2, {150, 151, 152}},
        ConstructionCase{"Vertical",
                         R"({"Name": "v", "Type": "Channel", "StartChannel": 1, "ChannelCount": 300, "StringCount": 2,
                             "StrandsPerString": 1, "StartCorner": "TL", "Orientation": "vertical"})",
                         2, 50, 0, 300, 1, 0, {150, 151, 152}},
        ConstructionCase{"BottomLeftCountsRowsFromTheBottom",
                         R"({"Name": "bl", "Type": "Channel", "StartChannel": 11, "ChannelCount": 300, "StringCount": 2,
                             "StartCorner": "BL"})",
                         50, 2, 10, 300, 0, 1, {0, 1, 2}},
        ConstructionCase{"OneChannelPerNodeMapsOnlyRed",
                         R"({"Name": "one", "Type": "Channel", "StartChannel": 1, "ChannelCount": 10,
                             "ChannelCountPerNode": 1, "StartCorner": "TL"})",
                         10, 1, 0, 10, 3, 0, {3, NONE, NONE}},
        ConstructionCase{"Canvas", R"({"Name": "c", "Type": "FB", "Width": 64, "Height": 32, "StartChannel": 7})", 64,
                         32, 0, 6144, 1, 1, {195, 196, 197}},
        ConstructionCase{"PixelSize", R"({"Name": "p", "Type": "FB", "Width": 64, "Height": 32, "PixelSize": 4})", 16,
                         8, 0, 384, 0, 0, {0, 1, 2}},
        // Rows "1,2" and "3": pixel (1, 1) has no node.
        ConstructionCase{"CustomUnmapped",
                         R"({"Name": "cu", "Type": "Channel", "StartChannel": 1, "ChannelCount": 9,
                             "Orientation": "custom", "data": "1,2;3"})",
                         2, 2, 0, 9, 1, 1, {NONE, NONE, NONE}},
        ConstructionCase{"CustomMapped",
                         R"({"Name": "cm", "Type": "Channel", "StartChannel": 1, "ChannelCount": 9,
                             "Orientation": "custom", "data": "1,2;3"})",
                         2, 2, 0, 9, 0, 1, {6, 7, 8}},
        ConstructionCase{"CustomCellZeroAndFarNodesMapNothing",
                         R"({"Name": "cz", "Type": "Channel", "StartChannel": 1, "ChannelCount": 9,
                             "Orientation": "C", "data": "0,9999999"})",
                         2, 1, 0, 9, 1, 0, {NONE, NONE, NONE}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PixelOverlayModel, CanvasConfigurationIsCorrected) {
    PixelOverlayModel model(ModelConfig(R"({"Name": "fixed", "Type": "FB", "Width": 64, "Height": 32,
                                            "StartChannel": 7, "StartCorner": "BR", "Orientation": "vertical"})"));
    // toJson gives the configuration as corrected: 64 * 32 * 3 = 6144 channels from channel 0, and
    // one string for each of the 32 rows.
    Json::Value config;
    model.toJson(config);
    EXPECT_EQ(config["ChannelCount"], 6144);
    EXPECT_EQ(config["StartChannel"], 0);
    EXPECT_EQ(config["StartCorner"], "TL");
    EXPECT_EQ(config["Orientation"], "horizontal");
    EXPECT_EQ(config["StringCount"], 32);
}

TEST(PixelOverlayModel, DataLivesInASharedBlockNamedAfterTheModelUntilItGoes) {
    const Json::Value config = ModelConfig(R"({"Name": "yard/tree", "Type": "FB", "Width": 4, "Height": 1})");
    std::string object;
    {
        PixelOverlayModel model(config);
        object = PixelOverlayModel::DATA_BLOCK_PREFIX + model.getName();
        // The slash in the configured name has to go because a portable shared memory name holds
        // only its leading one; here it becomes an underscore.
        EXPECT_EQ(model.getName().find('/'), std::string::npos);
        EXPECT_EQ(object.rfind("/VYR-Model-Data-yard_tree-", 0), 0u) << object;
        ASSERT_TRUE(model.isDataShared());
        ASSERT_TRUE(SharedObjectExists(object));
        model.setPixelValue(1, 0, 9, 8, 7);

        // Another mapping of the object sees the channels.
        int fd = shm_open(object.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        struct stat info;
        fstat(fd, &info);
        EXPECT_EQ(info.st_size, 12);
        void* mapped = mmap(nullptr, 12, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        // Pixel 1 begins at byte 3, so its 9, 8, 7 lie in bytes 3-5. The mapping stays usable
        // after close(fd).
        EXPECT_EQ(static_cast<uint8_t*>(mapped)[3], 9);
        EXPECT_EQ(static_cast<uint8_t*>(mapped)[5], 7);
        munmap(mapped, 12);
    }
    EXPECT_FALSE(SharedObjectExists(object));
}

// 300 characters exceed what the system takes as one file name, so the shared object cannot be
// created. The model still has to be built and keep its pixels, with only a warning.
TEST(PixelOverlayModel, ANameTooLongToShareGetsAPrivateBlockThatWorks) {
    CapturedLog log("warn");
    PixelOverlayModel model(ModelConfig(R"({"Name": ")" + std::string(300, 'n') + R"(", "Type": "FB", "Width": 2,
                                             "Height": 1})"));
    EXPECT_FALSE(model.isDataShared());
    EXPECT_TRUE(log.contains("Could not create shared memory block for /VYR-Model-Data-nnn")) << log.text();
    model.setPixelValue(1, 0, 1, 2, 3);
    int r = 0, g = 0, b = 0;
    model.getPixelValue(1, 0, r, g, b);
    EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({1, 2, 3}));
    model.fill(4, 5, 6);
    model.getOverlayPixelValue(0, 0, r, g, b);
    EXPECT_EQ(std::vector<int>({r, g, b}), std::vector<int>({0, 0, 0}));
}

// Refused configurations: a warning, an exception, and no block left behind.
struct RefusalCase {
    const char* label;
    const char* config;
};

class ModelRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModelRefusal, LeavesNothingInSharedMemory) {
    const Json::Value config = ModelConfig(GetParam().config);
    std::string object = std::string(PixelOverlayModel::DATA_BLOCK_PREFIX) + config["Name"].asString();
    // A constructor that throws gets no destructor call for its object, so a block made before the
    // refusal has to be released on the way out.
    EXPECT_ANY_THROW(PixelOverlayModel model(config));
    EXPECT_FALSE(SharedObjectExists(object)) << object;
}

// 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so a size computed in that width would not
// look too large. 8388609 is one more than the 0x800000 channels of the output buffer. In "1,x"
// the first cell is good, so the fault shows only at the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelRefusal,
    ::testing::Values(RefusalCase{"NotANumberInCustomData", R"({"Name": "bad", "Type": "Channel", "ChannelCount": 9,
                                                              "Orientation": "custom", "data": "1,x"})"},
                      RefusalCase{"OverflowingCanvas", R"({"Name": "big", "Type": "FB", "Width": 65536,
                                                         "Height": 65536})"},
                      RefusalCase{"TooManyChannels", R"({"Name": "many", "Type": "Channel",
                                                       "ChannelCount": 8388609})"},
                      RefusalCase{"ZeroWidth", R"({"Name": "zero", "Type": "FB", "Width": 0, "Height": 4})"},
                      RefusalCase{"NegativeHeight", R"({"Name": "neg", "Type": "FB", "Width": 4, "Height": -2})"},
                      RefusalCase{"PixelSizeZero", R"({"Name": "ps", "Type": "FB", "Width": 4, "Height": 4,
                                                     "PixelSize": 0})"},
                      RefusalCase{"NoChannels", R"({"Name": "none", "Type": "Channel", "ChannelCount": 0})"},
                      RefusalCase{"WrongType", R"({"Name": "wrong", "Type": "FB", "Width": "wide",
                                                 "Height": 4})"}),
    [](const auto& info) { return std::string(info.param.label); });

// A 4 x 1 canvas, model channels 0-11.
class SmallModel : public ::testing::Test {
protected:
    PixelOverlayModel model{ModelConfig(R"({"Name": "small", "Type": "FB", "Width": 4, "Height": 1})")};
    std::vector<uint8_t> data() const {
        return std::vector<uint8_t>(model.getModelData(), model.getModelData() + model.getChannelCount());
    }
};

TEST_F(SmallModel, RegionWritesFollowTheirState) {
    // The source holds only the region, starting with its first pixel: these two pixels go to x =
    // 1 and 2, channels 3-8.
    const uint8_t rgb[6] = {10, 0, 30, 0, 0, 0};
    // Enabled and Disabled both copy zeros as well. Transparent skips each zero channel, so the 0
    // between 10 and 30 leaves a 1. TransparentRGB skips a pixel only when its three channels are
    // 0, so that 0 is written and the second pixel is left alone.
    struct Case {
        PixelOverlayState how;
        std::vector<uint8_t> expected;
    } cases[] = {
        {PixelOverlayState::Enabled, {1, 1, 1, 10, 0, 30, 0, 0, 0, 1, 1, 1}},
        {PixelOverlayState::Disabled, {1, 1, 1, 10, 0, 30, 0, 0, 0, 1, 1, 1}},
        {PixelOverlayState::Transparent, {1, 1, 1, 10, 1, 30, 1, 1, 1, 1, 1, 1}},
        {PixelOverlayState::TransparentRGB, {1, 1, 1, 10, 0, 30, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        // Filling with 1 makes skipped channels stand out from written zeros. The flag is cleared
        // after the fill, so that only setData can have set it when it is checked.
        model.fillData(1, 1, 1);
        model.setBufferIsDirty(false);
        model.setData(rgb, 1, 0, 2, 1, c.how);
        EXPECT_EQ(data(), c.expected) << static_cast<int>(c.how);
        EXPECT_TRUE(model.bufferIsDirty());
    }
}

TEST_F(SmallModel, RegionOutsideTheModelIsRefusedWithAnError) {
    CapturedLog log("warn");
    const uint8_t rgb[15] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    model.setData(rgb, 0, 0, 5, 1, PixelOverlayState::Enabled);
    model.setData(rgb, -1, 0, 1, 1, PixelOverlayState::Enabled);
    // A region partly inside is dropped whole, not clipped: the first four pixels of the 5 x 1
    // region stay black.
    EXPECT_EQ(data(), std::vector<uint8_t>(12, 0));
    EXPECT_FALSE(model.bufferIsDirty());
    EXPECT_TRUE(log.contains("Error: region is out of bounds, model is 4x1, region is 5x1 @ 0,0")) << log.text();
}

TEST_F(SmallModel, PixelsOutsideAreIgnoredAndScaledDataPicksNearestPixels) {
    model.setPixelValue(4, 0, 9, 9, 9);
    model.setPixelValue(0, -1, 9, 9, 9);
    EXPECT_EQ(data(), std::vector<uint8_t>(12, 0));
    int r = -1, g = -1, b = -1;
    model.getPixelValue(7, 0, r, g, b);
    EXPECT_EQ(r, -1);

    // 8 x 2 source: model pixel x takes source pixel 2x of row 0.
    std::vector<uint8_t> source(8 * 2 * 3);
    // Each byte holds its own index, so the result tells where it came from: model pixel 3 takes
    // source pixel 6, bytes 18-20.
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i);
    model.setScaledData(source.data(), 8, 2);
    EXPECT_EQ(data(), std::vector<uint8_t>({0, 1, 2, 6, 7, 8, 12, 13, 14, 18, 19, 20}));
}

TEST_F(SmallModel, DataJsonPlainAndRunLength) {
    model.fillData(255, 0, 0);
    Json::Value runs(Json::arrayValue);
    model.getDataJson(runs, true);
    EXPECT_EQ(SaveJsonToString(runs), "[4,255,0,0]");

    // A run is a count followed by one colour. Changing pixel 2 splits the run of four into 2, 1
    // and 1 pixels; the last red pixel gets a run of its own since only neighbours are joined.
    model.setPixelValue(2, 0, 0, 0, 7);
    Json::Value mixed(Json::arrayValue);
    model.getDataJson(mixed, true);
    EXPECT_EQ(SaveJsonToString(mixed), "[2,255,0,0,1,0,0,7,1,255,0,0]");
    Json::Value plain(Json::arrayValue);
    model.getDataJson(plain, false);
    EXPECT_EQ(SaveJsonToString(plain), "[255,0,0,255,0,0,0,0,7,255,0,0]");
}

TEST(PixelOverlayModel, RunLengthKeepsThePreviousColourForUnmappedPixels) {
    // The empty cell between the commas leaves pixel 1 without channels. In run-length form it
    // joins the run around it, giving 3 pixels of 5,6,7, while the plain form writes it as 0,0,0.
    PixelOverlayModel model(ModelConfig(R"({"Name": "gap", "Type": "Channel", "StartChannel": 1, "ChannelCount": 6,
                                            "Orientation": "custom", "data": "1,,2"})"));
    model.fillData(5, 6, 7);
    Json::Value runs(Json::arrayValue);
    model.getDataJson(runs, true);
    EXPECT_EQ(SaveJsonToString(runs), "[3,5,6,7]");
    Json::Value plain(Json::arrayValue);
    model.getDataJson(plain, false);
    EXPECT_EQ(SaveJsonToString(plain), "[5,6,7,0,0,0,5,6,7]");
}

// setValue over the entries of a model whose map is shorter than its
// channels (four channels a pixel) and which starts at channel 100.
TEST(PixelOverlayModel, SetValueStaysInsideTheMap) {
    // 16 channels at 4 a node are 4 pixels with 12 map entries. The fourth channel of a node is in
    // no entry, so 3, 7, 11 and 15 are missing from the lists below. Entry 10 is the second colour
    // of pixel 3, channel 3 * 4 + 1 = 13.
    PixelOverlayModel model(ModelConfig(R"({"Name": "rgbw", "Type": "Channel", "StartChannel": 101,
                                            "ChannelCount": 16, "ChannelCountPerNode": 4, "StartCorner": "TL"})"));
    ASSERT_EQ(model.getChannelMap().size(), 12u);
    // Returns the model channels that one setValue call made non-zero. Data and dirty flag are
    // reset first so that calls do not add up. The start counts in the whole output buffer: 102
    // less the model's 100 is entry 2.
    auto written = [&](int start, int end) {
        memset(model.getModelData(), 0, 16);
        model.setBufferIsDirty(false);
        model.setValue(7, start, end);
        std::vector<int> channels;
        for (int i = 0; i < 16; i++) {
            if (model.getModelData()[i]) channels.push_back(i);
        }
        return channels;
    };
    EXPECT_EQ(written(-1, -1), std::vector<int>({0, 1}));
    EXPECT_TRUE(model.bufferIsDirty());
    EXPECT_EQ(written(100, 109), std::vector<int>({0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13}));  // entries 0-10
    EXPECT_EQ(written(110, 119), std::vector<int>({13}));                              // entry 10 only
    EXPECT_EQ(written(102, 111), std::vector<int>({2, 4, 5, 6, 8, 9, 10, 12, 13}));  // entries 2-10
    // Ranges reaching past the map, or starting below the model, stop at its ends.
    EXPECT_EQ(written(100, 1000).size(), 12u);
    EXPECT_EQ(written(50, 51), std::vector<int>({0, 1, 2}));
    // A start past the model writes nothing and leaves the model clean.
    EXPECT_EQ(written(200, 300), std::vector<int>({}));
    EXPECT_FALSE(model.bufferIsDirty());
}

// doOverlay by state, over a buffer holding 5 everywhere, with and without
// something drawn underneath.
class OverlayByState : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe is a plain function pointer, so the lambda cannot capture anything; it reads
        // the static underneath, which a test can still change after SetUp.
        PixelOverlayManager::INSTANCE.setUnderlayProbe(+[] { return underneath; });
        const uint8_t rgb[12] = {9, 0, 0, 0, 0, 0, 0, 7, 0, 1, 2, 3};
        model.setData(rgb);
    }
    void TearDown() override { PixelOverlayManager::INSTANCE.setUnderlayProbe(nullptr); }

    // Applies the model in the given state to a fresh buffer and returns only its own 12 channels,
    // 20-31, since StartChannel 21 counts from 1. The model keeps the state after the call.
    std::vector<uint8_t> overlay(PixelOverlayState state) {
        model.setState(state);
        std::vector<uint8_t> channels(40, 5);
        model.doOverlay(channels.data());
        return std::vector<uint8_t>(channels.begin() + 20, channels.begin() + 32);
    }

    // Being static, the value carries over from one test to the next, so each test sets it before
    // its first overlay.
    static inline bool underneath = false;
    PixelOverlayModel model{ModelConfig(R"({"Name": "layers", "Type": "Channel", "StartChannel": 21,
                                            "ChannelCount": 12, "StartCorner": "TL"})")};
};

TEST_F(OverlayByState, CopiesByTheStateRule) {
    const std::vector<uint8_t> all = {9, 0, 0, 0, 0, 0, 0, 7, 0, 1, 2, 3};
    const std::vector<uint8_t> untouched(12, 5);
    underneath = false;
    // With nothing underneath there is nothing to let through, so the transparent states copy
    // zeros too.
    for (PixelOverlayState state : {PixelOverlayState::Enabled, PixelOverlayState::Transparent,
                                    PixelOverlayState::TransparentRGB}) {
        EXPECT_EQ(overlay(state), all) << "nothing underneath, state " << static_cast<int>(state);
    }
    EXPECT_EQ(overlay(PixelOverlayState::Disabled), untouched);

    underneath = true;
    EXPECT_EQ(overlay(PixelOverlayState::Enabled), all);
    // Transparent leaves the 5 under each zero channel; TransparentRGB leaves it only under pixel
    // 1, whose three channels are 0.
    EXPECT_EQ(overlay(PixelOverlayState::Transparent), std::vector<uint8_t>({9, 5, 5, 5, 5, 5, 5, 7, 5, 1, 2, 3}));
    EXPECT_EQ(overlay(PixelOverlayState::TransparentRGB),
              std::vector<uint8_t>({9, 0, 0, 5, 5, 5, 0, 7, 0, 1, 2, 3}));
    EXPECT_FALSE(model.bufferIsDirty());
}

TEST_F(OverlayByState, ChildRegionsApplyWhileTheModelIsOff) {
    underneath = true;
    model.setChildState("first", PixelOverlayState::Enabled, 0, 0, 1, 1);
    model.setChildState("last", PixelOverlayState::TransparentRGB, 2, 0, 2, 1);
    EXPECT_EQ(overlay(PixelOverlayState::Disabled), std::vector<uint8_t>({9, 0, 0, 5, 5, 5, 5, 7, 5, 1, 2, 3}));
    // A region reaching outside the model is applied over the part inside.
    model.setChildState("first", PixelOverlayState::Transparent, 0, 0, 9, 9);
    model.setChildState("last", PixelOverlayState::Disabled, 0, 0, 0, 0);
    EXPECT_EQ(overlay(PixelOverlayState::Disabled), std::vector<uint8_t>({9, 5, 5, 5, 5, 5, 5, 7, 5, 1, 2, 3}));
    model.setChildState("first", PixelOverlayState::Disabled, 0, 0, 0, 0);
    EXPECT_FALSE(model.hasChildRegions());
    EXPECT_EQ(overlay(PixelOverlayState::Disabled), std::vector<uint8_t>(12, 5));
}

// Long enough for the copies that work on many bytes at once, with lit,
// half-lit and black pixels everywhere, and a tail that does not fill a block.
TEST_F(OverlayByState, TransparentCopiesOfLongModelsFollowTheRule) {
    underneath = true;
    // 161 channels are 53 whole pixels and 2 channels more. StartChannel 3 places them from buffer
    // channel 2 on, which is the offset added to the expected values below.
    PixelOverlayModel wide(ModelConfig(R"({"Name": "wide", "Type": "Channel", "StartChannel": 3,
                                           "ChannelCount": 161, "StartCorner": "TL"})"));
    std::vector<uint8_t> rgb(wide.getChannelMap().size());
    for (size_t i = 0; i < rgb.size(); i++) {
        // Multiples of 5 are zeroed, which leaves pixels such as 9, 0, 11 half lit. So is every
        // fourth pixel counted from pixel 1, entries 3-5 first, which gives wholly black ones.
        rgb[i] = (i * 7) % 5 == 0 || (i / 3) % 4 == 1 ? 0 : static_cast<uint8_t>(i);
    }
    wide.setData(rgb.data());
    for (PixelOverlayState state : {PixelOverlayState::Transparent, PixelOverlayState::TransparentRGB}) {
        std::vector<uint8_t> expected(200, 5);
        const uint8_t* data = wide.getModelData();
        for (int c = 0; c < 161; c++) {
            const int pixel = c - c % 3;
            // A pixel is judged by its three channels together: for c = 10 they are 9-11. The last
            // pixel has only channels 159 and 160, so the bounds keep this from reading channel
            // 161.
            const bool lit = data[pixel] || (pixel + 1 < 161 && data[pixel + 1]) || (pixel + 2 < 161 && data[pixel + 2]);
            const bool copy = state == PixelOverlayState::Transparent ? data[c] != 0 : lit;
            if (copy) expected[2 + c] = data[c];
        }
        std::vector<uint8_t> channels(200, 5);
        wide.setState(state);
        wide.doOverlay(channels.data());
        EXPECT_EQ(channels, expected) << static_cast<int>(state);
    }
}

// Only channels of the buffer are written: a model starting before the first
// channel or reaching past the last is applied over the part inside.
TEST(PixelOverlayModel, OverlayStaysInsideTheChannelBuffer) {
    // StartChannel 0 becomes buffer channel -1, so 9 channels would cover -1 to 7 and only 0 to 7
    // may be written. The second model starts at 0x7FFFFA and would end at 0x800002, but the last
    // channel is 0x7FFFFF.
    struct Case {
        int startChannel;
        size_t firstWritten, lastWritten;  // buffer channels, inclusive
    } cases[] = {{0, 0, 7}, {0x800000 - 6 + 1, 0x800000 - 6, 0x7FFFFF}};
    // Eight spare bytes behind the 0x800000 channels let a short write past the end show up
    // without leaving the vector.
    std::vector<uint8_t> channels(0x800000 + 8, 0);
    PixelOverlayManager::INSTANCE.setUnderlayProbe(+[] { return true; });
    for (const Case& c : cases) {
        PixelOverlayModel model(ModelConfig(R"({"Name": "edge", "Type": "Channel", "ChannelCount": 9,
                                                "StartCorner": "TL", "StartChannel": )" +
                                            std::to_string(c.startChannel) + "}"));
        model.fillData(1, 2, 3);
        std::fill(channels.begin(), channels.end(), 0);
        for (PixelOverlayState state : {PixelOverlayState::Enabled, PixelOverlayState::Transparent,
                                        PixelOverlayState::TransparentRGB}) {
            model.setState(state);
            model.doOverlay(channels.data());
        }
        // first starts above any index, so if nothing is written it stays there and the comparison
        // fails.
        size_t first = channels.size(), last = 0;
        for (size_t i = 0; i < channels.size(); i++) {
            if (channels[i]) {
                first = std::min(first, i);
                last = i;
            }
        }
        EXPECT_EQ(first, c.firstWritten) << c.startChannel;
        EXPECT_EQ(last, c.lastWritten) << c.startChannel;
    }
    PixelOverlayManager::INSTANCE.setUnderlayProbe(nullptr);
}

} // namespace
