// What the tests of a PRU output plug-in stand on: the in-memory GPIO board
// of a PocketBeagle (the pin layer's fake backend, chosen once per process),
// a PRU system root, a media folder and a private runtime folder, and the
// plug-in loaded as the loader loads it. Also the waits and text helpers
// those tests share.

#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PluginManager.h"
#include "base/json.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "overlays/PixelOverlayManager.h"
#include "support/PocketBeagleBoard.h"
#include "support/PruSysroot.h"
#include "support/TempMediaDir.h"
#include "support/WarningTexts.h"

// True once `done` holds; false when it has not within `limit`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// `text` with every `what` replaced by `with` (golden text's placeholders).
inline std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

class PruOutputTest : public ::testing::Test {
protected:
    // `plugin`: the name the loader asks the plug-in manager for;
    // `ddrSize`: the bytes of the PRUs' DDR memory.
    explicit PruOutputTest(std::string plugin, uint64_t ddrSize = 0x50000)
        : plugin(std::move(plugin)), sysroot(ddrSize) {}

    void SetUp() override {
        PocketBeagleBoard();
        char pattern[] = "/tmp/vyr-runtime-XXXXXX";
        runtime = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        WarningHolder::RemoveAllWarnings();
        // Automatic models are named after the output ("LED Panels"), and
        // every test process would share their shared memory; a test that
        // checks them switches them on.
        PixelOverlayManager::INSTANCE.autoCreateModels = false;
    }
    void TearDown() override {
        // Outputs make their automatic overlay models in shared memory.
        PixelOverlayManager::INSTANCE.Cleanup();
        PixelOverlayManager::INSTANCE.autoCreateModels = true;
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(runtime);
        WarningHolder::RemoveAllWarnings();
    }

    // A new output of the plug-in as the loader makes it, not yet Init'ed.
    std::unique_ptr<ChannelOutput> createOutput(const Json::Value& entry) const {
        auto* made = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin(plugin, "vyr-co-" + plugin));
        EXPECT_NE(made, nullptr) << plugin;
        return std::unique_ptr<ChannelOutput>(
            made ? made->createChannelOutput(entry["startChannel"].asInt() - 1, entry["channelCount"].asInt())
                 : nullptr);
    }

    // A file of the program build, in the private runtime folder.
    std::string buildFile(const std::string& name) const { return runtime + "/vyrd/" + name; }

    static std::vector<std::string> warnings() { return WarningTexts(); }

    const std::string plugin;
    TempMediaDir media;
    PruSysroot sysroot;
    std::string runtime;
};
