#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EPollManager.h"
#include "daemon/DaemonWiring.h"
#include "Sequence.h"
#include "base/FileMonitor.h"
#include "base/settings.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "core/NetNamespace.h"
#include "e131bridge.h"
#include "support/TempMediaDir.h"

// The bridge as the main loop runs it: a media directory with the input
// files, a sequence engine to hand data to, and the main loop's epoll wait,
// served on the test's thread. With root the test runs in a network
// namespace of its own, so its ports and interfaces are its own.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<Sequence>(DaemonSequenceEnvironment());
        sequence = engine.get();
        ResetBytesReceived();
        std::map<int, std::function<bool(int)>> callbacks;
        FileMonitor::INSTANCE.Initialize(callbacks);
        for (auto& [fd, callback] : callbacks) {
            EPollManager::INSTANCE.addFileDescriptor(fd, callback);
            fileMonitorFd = fd;
        }
    }

    void TearDown() override {
        if (started) {
            Bridge_Shutdown();
        }
        if (fileMonitorFd >= 0) {
            EPollManager::INSTANCE.removeFileDescriptor(fileMonitorFd);
        }
        FileMonitor::INSTANCE.Cleanup();
        for (const char* key : settingsChanged) {
            ClearSetting(key);
        }
        WarningHolder::RemoveAllWarnings();
        sequence = nullptr;
        engine.reset();
    }

    void writeUniverses(const std::string& json) { media.write("config/ci-universes.json", json); }
    void writeDmxInputs(const std::string& json) { media.write("config/ci-dmx.json", json); }
    void setSetting(const char* key, const std::string& value) {
        settingsChanged.push_back(key);
        SetSetting(key, value);
    }

    void start() {
        std::map<int, std::function<bool(int)>> unused;
        Bridge_Initialize(unused);
        started = true;
        // The notices of the files written before start, so that a test's
        // first wait serves its own data.
        serveQueued();
    }

    // Serves the epoll wait until `done` holds or `ms` pass; true when a
    // callback asked for output at once.
    bool serveUntil(const std::function<bool()>& done, int ms = 2000) {
        bool forced = false;
        uint64_t deadline = GetTimeMS() + ms;
        while (!done() && GetTimeMS() < deadline) {
            forced |= EPollManager::INSTANCE.waitForEvents(10) == EPollManager::WAIT_FORCE_OUTPUT;
        }
        return forced;
    }
    // Serves until `done` holds (for at most two seconds) and tells whether it does.
    bool eventually(const std::function<bool()>& done) {
        serveUntil(done);
        return done();
    }
    // Serves what is queued now.
    bool serveQueued() {
        bool forced = false;
        for (int result = EPollManager::INSTANCE.waitForEvents(50); result != EPollManager::WAIT_TIMED_OUT;
             result = EPollManager::INSTANCE.waitForEvents(50)) {
            forced |= result == EPollManager::WAIT_FORCE_OUTPUT;
        }
        return forced;
    }

    // The channels as the next output frame holds them.
    std::vector<uint8_t> frameChannels(uint32_t first, size_t count) {
        engine->ProcessSequenceData(0);
        return std::vector<uint8_t>(engine->seqData + first, engine->seqData + first + count);
    }

    static Json::Value statisticsRow(const std::string& id) {
        Json::Value statistics = GetE131UniverseBytesReceived();
        for (const Json::Value& row : statistics["universes"]) {
            if ((row["id"].isString() && row["id"].asString() == id) ||
                (row["id"].isInt() && std::to_string(row["id"].asInt()) == id)) {
                return row;
            }
        }
        return Json::Value();
    }
    static std::string count(const std::string& id, const char* field) {
        Json::Value row = statisticsRow(id);
        return row.isNull() ? "<no row>" : row[field].asString();
    }

    static long packets(const std::string& id) {
        Json::Value row = statisticsRow(id);
        return row.isNull() ? -1 : std::stol(row["packetsReceived"].asString());
    }

    static bool hasWarning(const std::string& text) {
        for (const VyrWarning& w : WarningHolder::GetWarnings()) {
            if (w.message().find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    NetNamespace ns;  // first in, last out
    TempMediaDir media;
    std::unique_ptr<Sequence> engine;
    bool started = false;
    int fileMonitorFd = -1;
    std::vector<const char*> settingsChanged;
};

// One universe block per entry of `blocks` (id, startChannel, channelCount,
// type), in one enabled input.
struct UniverseBlock {
    int id;
    int startChannel;
    int channelCount;
    int type;
    int universeCount = 1;
};

inline std::string UniversesJson(const std::vector<UniverseBlock>& blocks, const std::string& extra = "") {
    std::string json = "{\"channelInputs\": [{\"type\": \"universes\", \"enabled\": 1" + extra + ", \"universes\": [";
    for (size_t i = 0; i < blocks.size(); i++) {
        const UniverseBlock& b = blocks[i];
        json += (i ? ", " : "") + std::string("{\"active\": 1, \"id\": ") + std::to_string(b.id) +
                ", \"startChannel\": " + std::to_string(b.startChannel) +
                ", \"channelCount\": " + std::to_string(b.channelCount) + ", \"type\": " + std::to_string(b.type) +
                ", \"universeCount\": " + std::to_string(b.universeCount) + "}";
    }
    return json + "]}]}";
}
