// The overlay manager: models from config/models.json and from outputs,
// reloads that retire models without freeing them, and the active list.

#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "overlays/ModelTestSupport.h"
#include "overlays/PixelOverlayManager.h"
#include "support/CapturedLog.h"
#include "support/TempMediaDir.h"

namespace {

// Models are loaded into the process-wide manager from a temporary config/models.json, looked up
// by name and switched on and off; the effects are read back through the active list, the shared
// memory objects and a channel buffer. Each test configures the manager through load, and a second
// call acts as a reload. INSTANCE outlives a test, so Cleanup has to run in TearDown or its models
// would show up in the next one. Names carry the process id, which keeps the shared objects of
// test processes running side by side apart.
class OverlayManager : public ::testing::Test {
protected:
    void TearDown() override { manager.Cleanup(); }

    // Writes config/models.json with these models and loads it.
    void load(const std::vector<Json::Value>& models, const char* extra = "") {
        Json::Value file;
        file["models"] = Json::Value(Json::arrayValue);
        for (const Json::Value& model : models) file["models"].append(model);
        Json::Value more;
        // An empty extra, or one that does not parse, leaves the file with the models alone.
        if (*extra && LoadJsonFromString(extra, more)) MergeJsonValues(file, more);
        media.write("config/models.json", SaveJsonToString(file));
        manager.loadModels();
    }
    static Json::Value Canvas(const char* name, int width) {
        return ModelConfig(R"({"Name": ")" + std::string(name) + R"(", "Type": "FB", "Width": )" +
                           std::to_string(width) + R"(, "Height": 1})");
    }
    // Gives the name a model ends up with: tests configure "a" but look up "a-4711" in process
    // 4711, so this suffix has to match the one ModelConfig adds.
    static std::string Name(const char* name) { return std::string(name) + "-" + std::to_string(getpid()); }

    TempMediaDir media;
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
};

TEST_F(OverlayManager, LoadsTheConfiguredModelsAndRefusesBadOnesWithAWarning) {
    CapturedLog log("warn");
    // Only the first entry becomes a model. Width 0 is refused, the second "a" repeats a name
    // already taken, and the last is a string rather than an object, which leaves one model of
    // width 2.
    load({Canvas("a", 2), Canvas("b", 0), Canvas("a", 3), Json::Value("not a model")}, R"({"autoCreate": false})");
    ASSERT_NE(manager.getModel(Name("a")), nullptr);
    EXPECT_EQ(manager.getModel(Name("a"))->getWidth(), 2);
    EXPECT_EQ(manager.getModel(Name("b")), nullptr);
    EXPECT_EQ(manager.getModels().size(), 1u);
    EXPECT_FALSE(manager.autoCreateModels);
    EXPECT_TRUE(log.contains("Pixel overlay model '" + Name("b") + "' not created")) << log.text();
    EXPECT_TRUE(log.contains("names the model '" + Name("a") + "' twice")) << log.text();
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + Name("b")));

    media.write("config/models.json", "{ not json");
    manager.loadModels();
    EXPECT_TRUE(log.contains("models.json is not valid JSON")) << log.text();
    // The first file had set this to false, so true shows that an unreadable file resets the
    // setting rather than keeping the old one.
    EXPECT_TRUE(manager.autoCreateModels);
}

TEST_F(OverlayManager, AReloadRetiresChangedAndDroppedModelsButKeepsTheirPointersValid) {
    load({Canvas("keep", 2), Canvas("change", 2), Canvas("drop", 2)});
    PixelOverlayModel* keep = manager.getModel(Name("keep"));
    PixelOverlayModel* change = manager.getModel(Name("change"));
    PixelOverlayModel* drop = manager.getModel(Name("drop"));
    change->setState(PixelOverlayState::Enabled);
    drop->setState(PixelOverlayState::Enabled);
    ASSERT_TRUE(manager.hasActiveOverlays());

    load({Canvas("keep", 2), Canvas("change", 4)});
    // An unchanged configuration keeps the same object, while a width going from 2 to 4 makes a
    // new one under the old name.
    EXPECT_EQ(manager.getModel(Name("keep")), keep);
    ASSERT_NE(manager.getModel(Name("change")), change);
    EXPECT_EQ(manager.getModel(Name("change"))->getWidth(), 4);
    EXPECT_EQ(manager.getModel(Name("drop")), nullptr);
    EXPECT_FALSE(manager.hasActiveOverlays());

    // The retired models still work, off and on memory of their own; the
    // new model owns the name's block.
    EXPECT_EQ(change->getState(), PixelOverlayState::Disabled);
    change->fill(9, 9, 9);
    drop->setState(PixelOverlayState::Enabled);
    // Enabling a retired model does not bring it back into the active list.
    EXPECT_FALSE(manager.hasActiveOverlays());
    EXPECT_EQ(manager.getModel(Name("change"))->getModelData()[0], 0);
    EXPECT_TRUE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + Name("change")));
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + Name("drop")));

    manager.Cleanup();
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + Name("change")));
    EXPECT_FALSE(SharedObjectExists(PixelOverlayModel::DATA_BLOCK_PREFIX + Name("keep")));
}

TEST_F(OverlayManager, ModelsFromOutputsOutliveReloads) {
    // 60 channels at 3 a node are 20 nodes, and 2 strings of them give the 10 x 2 checked below.
    // Start channel 10 is taken as it is, while StartChannel in a configuration counts from 1.
    manager.addAutoOverlayModel(Name("panel"), 10, 60, 3, "H", "TL", 2, 1);
    ASSERT_TRUE(manager.addModel(Canvas("fb", 3)));
    EXPECT_FALSE(manager.addModel(Canvas("fb", 3)));
    load({});
    PixelOverlayModel* panel = manager.getModel(Name("panel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->getStartChannel(), 10);
    EXPECT_EQ(panel->getWidth(), 10);
    EXPECT_EQ(panel->getHeight(), 2);
    EXPECT_NE(manager.getModel(Name("fb")), nullptr);
}

TEST_F(OverlayManager, AppliesActiveModelsInTheOrderTheyBecameActive) {
    // "low" covers buffer channels 0-5 and "high" 3-8, so channels 3-5 show which was applied
    // last. "high" is enabled first, so "low" is copied over it there.
    load({ModelConfig(R"({"Name": "low", "Type": "Channel", "StartChannel": 1, "ChannelCount": 6, "StartCorner": "TL"})"),
          ModelConfig(R"({"Name": "high", "Type": "Channel", "StartChannel": 4, "ChannelCount": 6, "StartCorner": "TL"})")});
    PixelOverlayModel* low = manager.getModel(Name("low"));
    PixelOverlayModel* high = manager.getModel(Name("high"));
    low->fillData(1, 1, 1);
    high->fillData(2, 2, 2);
    EXPECT_FALSE(manager.hasActiveOverlays());

    high->setState(PixelOverlayState::Enabled);
    low->setState(PixelOverlayState::Enabled);
    std::vector<uint8_t> channels(12, 0);
    manager.doOverlays(channels.data());
    EXPECT_EQ(channels, std::vector<uint8_t>({1, 1, 1, 1, 1, 1, 2, 2, 2, 0, 0, 0}));

    // A model off with child regions stays active; without them it leaves.
    high->setState(PixelOverlayState::Disabled);
    // The 1 x 1 region is the first pixel of "high", buffer channels 3-5; the rest of the model
    // stays unwritten.
    high->setChildState("corner", PixelOverlayState::Enabled, 0, 0, 1, 1);
    low->setState(PixelOverlayState::Disabled);
    EXPECT_TRUE(manager.hasActiveOverlays());
    std::fill(channels.begin(), channels.end(), 0);
    manager.doOverlays(channels.data());
    EXPECT_EQ(channels, std::vector<uint8_t>({0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0, 0}));
    high->setChildState("corner", PixelOverlayState::Disabled, 0, 0, 0, 0);
    EXPECT_FALSE(manager.hasActiveOverlays());
}

} // namespace
