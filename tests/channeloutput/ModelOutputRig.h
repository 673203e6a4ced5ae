// What the tests of the outputs that draw into overlay models stand on: a
// media folder, a system root with framebuffers, the whole channel buffer,
// and the plug-in loaded as the loader loads it. Automatic models are off
// unless a test turns them on; every model is gone after each test.

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PluginManager.h"
#include "base/json.h"
#include "base/warnings.h"
#include "channeloutput/ChannelLimits.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "overlays/PixelOverlayManager.h"
#include "support/FrameBufferSysroot.h"
#include "support/TempMediaDir.h"
#include "support/WarningTexts.h"

class ModelOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        WarningHolder::RemoveAllWarnings();
        PixelOverlayManager::INSTANCE.autoCreateModels = false;
    }
    void TearDown() override {
        PixelOverlayManager::INSTANCE.Cleanup();
        PixelOverlayManager::INSTANCE.autoCreateModels = true;
        WarningHolder::RemoveAllWarnings();
    }

    // A new output of the plug-in `type` for the entry, not yet Init'ed.
    static std::unique_ptr<ChannelOutput> createOutput(const std::string& type, const Json::Value& entry) {
        auto* plugin =
            dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(PluginManager::INSTANCE.findPlugin(type, "vyr-co-" + type));
        EXPECT_NE(plugin, nullptr) << type;
        return std::unique_ptr<ChannelOutput>(
            plugin ? plugin->createChannelOutput(entry["startChannel"].asInt() - 1, entry["channelCount"].asInt())
                   : nullptr);
    }

    // A model made by the overlay manager from JSON text, or null.
    static PixelOverlayModel* addModel(const std::string& text) {
        Json::Value config;
        LoadJsonFromString(text, config);
        PixelOverlayManager::INSTANCE.addModel(config);
        return PixelOverlayManager::INSTANCE.getModel(config["Name"].asString());
    }
    static std::vector<std::string> modelNames() {
        std::vector<std::string> names;
        for (PixelOverlayModel* model : PixelOverlayManager::INSTANCE.getModels()) {
            names.push_back(model->getName());
        }
        return names;
    }

    TempMediaDir media;
    FrameBufferSysroot root;
    std::vector<uint8_t> channels = std::vector<uint8_t>(VYRD_MAX_CHANNELS + VYRD_SPARE_BYTES, 0);
};
