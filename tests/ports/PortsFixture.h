#pragma once

// The port registry on an in-memory board, with a fake clock, fake pin
// watches that the test fires itself (as the main loop would), and presets
// that report back to the test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OutputMonitor.h"
#include "base/json.h"
#include "base/process.h"
#include "base/timers.h"
#include "base/timeutil.h"
#include "base/warnings.h"
#include "commands/Commands.h"
#include "ports/JsonMatch.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"
#include "util/FakeGPIOBackend.h"
#include "util/GPIOUtils.h"

// Board lines: enable pins EN1..EN8, fuse pins FUSE1..FUSE8, and the shared
// fuse interrupt line INT.
class FakePortBoard : public PinCapabilitiesProvider {
public:
    FakePortBoard() : logPath(makeLogPath()), board({{"gpiochip0", "P", lineNames()}}, logPath),
        pins(EnumerateGPIODPins(board)) {}
    ~FakePortBoard() override { unlink(logPath.c_str()); }

    void Init() override {}
    const PinCapabilities& getPinByName(const std::string& name) override {
        const PinCapabilities* pin = FindPin(pins, [&](const PinCapabilities& p) { return p.name == name; });
        return pin ? *pin : NoPinCapabilities::instance();
    }
    std::vector<std::string> getPinNames() override {
        std::vector<std::string> names;
        for (const auto& pin : pins) {
            names.push_back(pin.name);
        }
        return names;
    }

    const PinCapabilities* pin(const std::string& name) { return getPinByName(name).ptr(); }
    FakeGPIOBackend::LineState line(const std::string& name) const { return board.state(0, offset(name)); }
    bool level(const std::string& name) const { return line(name).level; }
    void setLevel(const std::string& name, bool level) { board.setLevel(0, offset(name), level); }
    // How often the line has been driven to `level` so far.
    size_t drives(const std::string& name, bool level) const {
        std::ifstream log(logPath);
        const std::string wanted = "gpiochip0 " + std::to_string(offset(name)) + " set " + (level ? "1" : "0");
        size_t count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line == wanted;
        }
        return count;
    }

private:
    static std::string makeLogPath() {
        char pattern[] = "/tmp/vyr-port-lines-XXXXXX";
        close(mkstemp(pattern));
        return pattern;
    }
    static std::vector<std::string> lineNames() {
        std::vector<std::string> names;
        for (const char* kind : {"EN", "FUSE"}) {
            for (int i = 1; i <= 8; i++) {
                names.push_back(kind + std::to_string(i));
            }
        }
        names.push_back("INT");
        return names;
    }
    static unsigned offset(const std::string& name) {
        std::vector<std::string> names = lineNames();
        return unsigned(std::find(names.begin(), names.end(), name) - names.begin());
    }

    const std::string logPath;
    FakeGPIOBackend board;
    std::deque<GPIODCapabilities> pins;
};

// Runs each preset it is given as "<name> <PORT keyword>" into `runs`.
class PresetLog : public Command {
public:
    PresetLog() : Command("PortsTestPresetLog") {}
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override {
        runs.push_back(args.at(0) + (args.size() > 1 && args[1] != "%PORT%" ? " " + args[1] : ""));
        return std::make_unique<Result>("OK");
    }
    std::vector<std::string> runs;
};

class PortsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Presets found on other threads then run here, as in the daemon.
        MarkMainThread();
        PinCapabilities::InitGPIO("VYRD", &board);
        media.write("config/commandPresets.json", R"({"commands": [
            {"name": "OUTPUTS_ENABLED", "command": "PortsTestPresetLog", "args": ["OUTPUTS_ENABLED"]},
            {"name": "OUTPUTS_DISABLED", "command": "PortsTestPresetLog", "args": ["OUTPUTS_DISABLED"]},
            {"name": "EFUSE_TRIGGERED", "command": "PortsTestPresetLog", "args": ["EFUSE_TRIGGERED", "%PORT%"]}]})");
        CommandManager::INSTANCE.LoadPresets();
        CommandManager::INSTANCE.addCommand(presets);
        WarningHolder::RemoveAllWarnings();
        OutputPortServices services;
        services.addGPIOCallback = [this](const PinCapabilities* pin, std::function<bool(int)> callback) {
            watches.emplace_back(pin, std::move(callback));
        };
        services.removeGPIOCallback = [this](const PinCapabilities* pin) {
            auto found = std::find_if(watches.begin(), watches.end(), [&](const auto& w) { return w.first == pin; });
            if (found != watches.end()) {
                watches.erase(found);
            }
        };
        services.sensorChannel = [this](const std::string& source, int channel) -> std::function<float()> {
            if (source != "adc") {
                return {};
            }
            enabledChannels.push_back(channel);
            return [this, channel] { return sensorValues[channel]; };
        };
        services.updateSensorSources = [this](bool force) {
            std::lock_guard<std::mutex> guard(sensorUpdatesLock);
            sensorUpdates.push_back(force);
        };
        services.lockSensorsToGroup = [this](int group) { sensorGroup = group; };
        services.playingSequence = [this] { return playing; };
        services.nowMs = [this] { return now; };
        monitor.setServices(services);
    }

    void TearDown() override {
        monitor.Cleanup();
        monitor.setReceiverActionCallback(nullptr);
        monitor.lockToGroup(-1);
        monitor.setServices({});
        Timers::INSTANCE.stopTimer("eFuse Retry");
        Timers::INSTANCE.stopTimer("CheckPixelCount");
        CommandManager::INSTANCE.removeCommand(&presets);
        WarningHolder::RemoveAllWarnings();
        PinCapabilities::InitGPIO("VYRD", nullptr);
    }

    void add(int port, const std::string& config, bool enabled = true) {
        monitor.AddPortConfiguration(port, ParseJson(config), enabled);
    }

    // Fires the watches of a pin, as the main loop does on a level change.
    void fire(const std::string& pinName) {
        const PinCapabilities* pin = board.pin(pinName);
        std::vector<std::function<bool(int)>> due;
        for (const auto& [watched, callback] : watches) {
            if (watched == pin) {
                due.push_back(callback);
            }
        }
        for (const auto& callback : due) {
            callback(pin->getValue());
        }
    }
    // Blows (or mends) a fuse pin, active low, and tells its watches.
    void blow(const std::string& fusePin, bool blown = true, const std::string& watched = "") {
        board.setLevel(fusePin, blown);
        fire(watched.empty() ? fusePin : watched);
    }
    size_t watchesOf(const std::string& pinName) {
        return size_t(std::count_if(watches.begin(), watches.end(),
                                    [&](const auto& w) { return w.first == board.pin(pinName); }));
    }

    // Moves the fake clock to `until`, firing the timers due on the way at
    // their own times, as the main loop would. A timer added while the fake
    // clock ran ahead of the timers' own is due at once.
    void advanceTo(uint64_t until) {
        while (Timers::INSTANCE.nextTimer <= until) {
            now = std::max<uint64_t>(now, Timers::INSTANCE.nextTimer);
            Timers::INSTANCE.fireTimersInternal(now);
        }
        now = until;
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> texts;
        for (const VyrWarning& warning : WarningHolder::GetWarnings()) {
            texts.push_back(warning.message());
        }
        return texts;
    }

    Json::Value status() {
        Json::Value array(Json::arrayValue);
        monitor.GetCurrentPortStatusJson(array);
        return array;
    }

    OutputMonitor& monitor = OutputMonitor::INSTANCE;
    FakePortBoard board;
    TempMediaDir media;
    PresetLog presets;
    std::vector<std::pair<const PinCapabilities*, std::function<bool(int)>>> watches;
    std::map<int, float> sensorValues;
    std::vector<int> enabledChannels;
    std::mutex sensorUpdatesLock;  // HTTP workers ask for readings too
    std::vector<bool> sensorUpdates;
    int sensorGroup = -1;
    std::optional<std::pair<std::string, int>> playing;
    // On the timers' own clock, so that the timers the registry starts fall
    // due on the fake one.
    uint64_t now = GetTimeMS();
};
