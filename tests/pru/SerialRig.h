// What the serial output tests stand on: the in-memory GPIO board of a
// PocketBeagle, a PRU system root with two serial capes (four lanes and
// eight), a media folder and a private runtime folder, and the BBBSerial
// plug-in loaded as the loader loads it.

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
#include "base/warnings.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/Plugin.h"
#include "support/PocketBeagleBoard.h"
#include "support/PruSysroot.h"
#include "support/TempMediaDir.h"

namespace pru {

// A cape's "serial" list; the last pin of the four has no PRU 0 bit.
inline Json::Value SerialCape(const std::vector<std::string>& pins) {
    Json::Value cape;
    cape["name"] = "Test serial cape";
    for (const std::string& pin : pins) {
        Json::Value entry;
        entry["pin"] = pin;
        cape["serial"].append(entry);
    }
    return cape;
}
inline const std::vector<std::string> FOUR_PINS = {"P2-02", "P2-04", "P2-06", "P1-02"};
inline const std::vector<std::string> EIGHT_PINS = {"P2-02", "P2-04", "P2-06", "P2-08",
                                                     "P2-20", "P2-24", "P2-28", "P2-30"};

struct Lane {
    int outputNumber;
    int startChannel;
    int channelCount;
};

// A BBBSerial entry on the cape `device`.
inline Json::Value SerialEntry(const std::string& subType, const std::vector<Lane>& lanes,
                               const std::string& device = "Serial4", int startChannel = 1) {
    Json::Value entry;
    entry["type"] = "BBBSerial";
    entry["enabled"] = 1;
    entry["subType"] = subType;
    entry["device"] = device;
    entry["startChannel"] = startChannel;
    entry["channelCount"] = 1;
    entry["outputs"] = Json::Value(Json::arrayValue);
    for (const Lane& lane : lanes) {
        Json::Value output;
        output["outputNumber"] = lane.outputNumber;
        output["startChannel"] = lane.startChannel;
        output["channelCount"] = lane.channelCount;
        entry["outputs"].append(output);
    }
    return entry;
}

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

// Lane `lane` of an interleaved frame: byte j of lane i sits at j * 8 + i.
inline std::vector<uint8_t> LaneBytes(const std::vector<uint8_t>& frame, int lane) {
    std::vector<uint8_t> bytes;
    for (size_t at = lane; at < frame.size(); at += 8) {
        bytes.push_back(frame[at]);
    }
    return bytes;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        PocketBeagleBoard();
        char pattern[] = "/tmp/vyr-runtime-XXXXXX";
        runtime = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        sysroot.write("opt/vyr/capes/pb/strings/Serial4.json", SaveJsonToString(SerialCape(FOUR_PINS)));
        sysroot.write("opt/vyr/capes/pb/strings/Serial8.json", SaveJsonToString(SerialCape(EIGHT_PINS)));
        WarningHolder::RemoveAllWarnings();
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(runtime);
        WarningHolder::RemoveAllWarnings();
    }

    // A new output of the plug-in as the loader makes it, not yet Init'ed.
    static std::unique_ptr<ChannelOutput> createOutput(const Json::Value& entry) {
        auto* plugin = dynamic_cast<VyrPlugins::ChannelOutputPlugin*>(
            PluginManager::INSTANCE.findPlugin("BBBSerial", "vyr-co-BBBSerial"));
        EXPECT_NE(plugin, nullptr);
        return std::unique_ptr<ChannelOutput>(
            plugin ? plugin->createChannelOutput(entry["startChannel"].asInt() - 1, entry["channelCount"].asInt())
                   : nullptr);
    }

    std::string buildFile(const std::string& name) const { return runtime + "/vyrd/" + name; }

    static std::vector<std::string> warnings() {
        std::vector<std::string> texts;
        for (const VyrWarning& w : WarningHolder::GetWarnings()) {
            texts.push_back(w.message());
        }
        return texts;
    }

    TempMediaDir media;
    PruSysroot sysroot;
    std::string runtime;
};

} // namespace pru
