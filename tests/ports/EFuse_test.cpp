// eFuse protection over time: the trip, the retries on the 100 ms timer,
// recovery, and the warning with its preset.

#include <gtest/gtest.h>

#include "ports/PortsFixture.h"
#include "support/ScopedSetting.h"

namespace {

// Tests blow a fuse on a simulated board and then move the clock with advanceTo(), so retries fall
// at exact times without waiting.
class EFuseTest : public PortsFixture {
protected:
    // Port 1 on EN1 and FUSE1 (blown at level 1), outputs on, with
    // `retries` retries `interval` ms apart.
    void start(int retries, int interval = 100) {
        // Held in members so that the settings last beyond start(), until the test ends.
        retryCount = std::make_unique<ScopedSetting>("eFuseRetryCount", retries);
        retryInterval = std::make_unique<ScopedSetting>("eFuseRetryInterval", interval);
        add(0, R"({"enablePin": "EN1", "eFusePin": "FUSE1"})");
        monitor.Initialize(callbacks);
        monitor.EnableOutputs();
        // Drops whatever setting up and enabling ran, so that a test sees only the presets that
        // follow.
        presets.runs.clear();
    }

    // Steps the clock in 100 ms steps up to `ms` after `from`; returns the
    // steps (in ms after `from`) after which EN1 had been pulsed on again.
    std::vector<uint64_t> pulsesUntil(uint64_t from, uint64_t ms) {
        std::vector<uint64_t> pulses;
        // Counts how often the pin was driven on instead of reading its level, so a pulse that is
        // cut again within the same step is still seen.
        size_t seen = board.drives("EN1", true);
        for (uint64_t step = 100; step <= ms; step += 100) {
            advanceTo(from + step);
            if (board.drives("EN1", true) > seen) {
                pulses.push_back(step);
                seen = board.drives("EN1", true);
            }
        }
        return pulses;
    }

    // Stays empty; Initialize() needs a map to be passed.
    std::map<int, std::function<bool(int)>> callbacks;
    std::unique_ptr<ScopedSetting> retryCount;
    std::unique_ptr<ScopedSetting> retryInterval;
};

TEST_F(EFuseTest, WithoutRetriesATripWarnsAtOnceAndStaysOff) {
    // Port indexes count from 0 and names from 1, so index 2 is "Port 3".
    add(2, R"({"enablePin": "EN3", "eFusePin": "FUSE3"})");
    start(0);
    blow("FUSE3");
    EXPECT_FALSE(board.level("EN3"));
    EXPECT_TRUE(board.level("EN1")) << "the other port stays on";
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 3"});
    EXPECT_EQ(presets.runs, std::vector<std::string>{"EFUSE_TRIGGERED Port 3"});
    EXPECT_FALSE(Timers::INSTANCE.hasTimers) << "no retry timer";
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"name": "Port 1", "status": true},
        {"name": "Port 3", "status": false, "enabled": false}])")));
    advanceTo(now + 5000);
    EXPECT_FALSE(board.level("EN3"));
}

TEST_F(EFuseTest, RetriesPulseAtTheIntervalThenWarn) {
    start(2, 500);
    const uint64_t trip = now;
    blow("FUSE1");
    EXPECT_FALSE(board.level("EN1"));
    EXPECT_TRUE(warnings().empty()) << "retries come first";
    EXPECT_TRUE(Timers::INSTANCE.hasTimers);

    // With the first pulse at p the others come at p + 600 and p + 1100, so at the latest 1300 ms
    // after the trip; 1500 leaves steps for giving up.
    std::vector<uint64_t> pulses = pulsesUntil(trip, 1500);
    ASSERT_EQ(pulses.size(), 3u) << "the first try and two retries";
    EXPECT_LE(pulses[0], 200u) << "at the first tick";
    EXPECT_EQ(pulses[1] - pulses[0], 600u) << "the interval, acted on at the tick after it";
    EXPECT_EQ(pulses[2] - pulses[1], 500u) << "measured from the previous scheduled time";
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 1"});
    EXPECT_EQ(presets.runs, std::vector<std::string>{"EFUSE_TRIGGERED Port 1"});
    EXPECT_FALSE(board.level("EN1")) << "given up: off";
    EXPECT_FALSE(Timers::INSTANCE.hasTimers) << "the timer stops with the list empty";
    EXPECT_TRUE(pulsesUntil(now, 3000).empty());
}

TEST_F(EFuseTest, ATripAgainAfterTheLastRetryWarnsAtOnce) {
    start(1, 300);
    const uint64_t trip = now;
    blow("FUSE1");
    // Stops right after the first pulse, while the port is on again and not yet judged.
    ASSERT_EQ(pulsesUntil(trip, 200).size(), 1u);
    EXPECT_TRUE(board.level("EN1"));
    // The clock does not move between this event and the checks, so the warning comes from the
    // event itself and not from a timer tick.
    fire("FUSE1");  // the fuse cuts the pulsed port again
    EXPECT_FALSE(board.level("EN1"));
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 1"});
}

TEST_F(EFuseTest, AFuseThatHoldsRecoversAfterTwoSeconds) {
    start(2, 500);
    const uint64_t trip = now;
    blow("FUSE1");
    std::vector<uint64_t> pulses = pulsesUntil(trip, 200);
    ASSERT_EQ(pulses.size(), 1u);
    // The fuse now reads intact, so the pulsed port can stay on.
    board.setLevel("FUSE1", false);
    // The next retry would be due 500 ms after the pulse, and 2000 ms more must have passed. With
    // a pulse at 100 that is 2600 ms after the trip, where the port is still watched; the step to
    // 2700 ends it.
    const uint64_t recovered = trip + pulses[0] + 500 + 2000;
    advanceTo(recovered);
    EXPECT_TRUE(Timers::INSTANCE.hasTimers) << "still watched at 2000 ms past the next retry";
    advanceTo(recovered + 100);
    EXPECT_FALSE(Timers::INSTANCE.hasTimers) << "recovered";
    EXPECT_TRUE(board.level("EN1"));
    EXPECT_TRUE(warnings().empty());

    // Recovered, the port has its retries again.
    blow("FUSE1");
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(pulsesUntil(now, 200).size(), 1u);
}

TEST_F(EFuseTest, ATripWhileOffOnlyCutsThePin) {
    start(2);
    monitor.DisableOutputs();
    // Switching the outputs off leaves the pin low, so it is raised here to make the cut visible.
    board.pin("EN1")->setValue(true);  // driven by hand meanwhile
    presets.runs.clear();
    blow("FUSE1");
    EXPECT_FALSE(board.level("EN1"));
    EXPECT_FALSE(Timers::INSTANCE.hasTimers);
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(presets.runs.empty());
}

TEST_F(EFuseTest, SwitchingAPortOffEndsItsRetries) {
    // Three ways to switch off port 1: all outputs, the port by name, and every port at once. Both
    // "false" and "0" mean off.
    const std::vector<std::pair<const char*, std::vector<std::string>>> switchOffs = {
        {"Outputs Off", {}},
        {"Set Port Status", {"Port 1", "false"}},
        {"Set Port Status", {"--ALL--", "0"}},
    };
    start(3, 300);
    for (const auto& [command, args] : switchOffs) {
        // Each round begins with the port on again after the switch-off that ended the round
        // before.
        monitor.EnableOutputs();
        const uint64_t trip = now;
        blow("FUSE1");
        // The first pulse has happened and the port is on, but its retries are still pending when
        // the command runs.
        ASSERT_EQ(pulsesUntil(trip, 200).size(), 1u) << command;
        EXPECT_TRUE(board.level("EN1"));
        EXPECT_FALSE(CommandManager::INSTANCE.run(command, args)->isError()) << command;
        EXPECT_FALSE(board.level("EN1")) << command;
        EXPECT_FALSE(Timers::INSTANCE.hasTimers) << command;
        // 3000 ms is ten retry intervals, enough for a leftover retry to show.
        EXPECT_TRUE(pulsesUntil(now, 3000).empty()) << "no pulse after " << command;
        EXPECT_TRUE(warnings().empty()) << command;
        // Lets the next round's trip start from an intact fuse.
        board.setLevel("FUSE1", false);
    }
}

TEST_F(EFuseTest, FourPortsShareOneInterruptPin) {
    for (int port = 0; port < 4; port++) {
        const std::string n = std::to_string(port + 1);
        // The minus sign is not part of the pin name: the line is INT, and it is requested with a
        // pull-down.
        add(port, R"({"enablePin": "EN)" + n + R"(", "eFusePin": "FUSE)" + n + R"(", "eFuseInterruptPin": "-INT"})");
    }
    monitor.Initialize(callbacks);
    monitor.EnableOutputs();
    presets.runs.clear();
    EXPECT_EQ(watchesOf("INT"), 1u);
    EXPECT_EQ(board.line("INT").request.bias, GPIOBias::PullDown);
    // The fuse pins themselves have no watch, so a trip is noticed only through the shared line.
    for (const char* fuse : {"FUSE1", "FUSE2", "FUSE3", "FUSE4"}) {
        EXPECT_EQ(watchesOf(fuse), 0u) << fuse;
    }
    // Setting levels raises no event. When INT fires it does not say which port tripped, so the
    // fuse levels decide: 2 and 4 go off, 1 and 3 stay on. The warnings follow port order although
    // FUSE4 was set first.
    board.setLevel("FUSE4", true);
    board.setLevel("FUSE2", true);
    fire("INT");
    EXPECT_EQ((std::vector<bool>{board.level("EN1"), board.level("EN2"), board.level("EN3"), board.level("EN4")}),
              (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"eFUSE Triggered for Port 2", "eFUSE Triggered for Port 4"}));
    EXPECT_EQ(presets.runs, (std::vector<std::string>{"EFUSE_TRIGGERED Port 2", "EFUSE_TRIGGERED Port 4"}));

    // The watch serves the ports that are left until the last goes.
    for (int port = 0; port < 3; port++) {
        monitor.RemovePortConfiguration(port, Json::Value());
        EXPECT_EQ(watchesOf("INT"), 1u) << port;
    }
    monitor.RemovePortConfiguration(3, Json::Value());
    EXPECT_EQ(watchesOf("INT"), 0u);
}

TEST_F(EFuseTest, WhileASequencePlaysTheWarningSaysWhere) {
    start(0);
    // The position is in milliseconds: 125000 is 2 minutes 5 seconds, written 2:5 without padding.
    // The preset's argument stays the plain port name.
    playing = std::pair(std::string("show.vseq"), 125000);
    blow("FUSE1");
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 1 (show.vseq/2:5)"});
    EXPECT_EQ(presets.runs, std::vector<std::string>{"EFUSE_TRIGGERED Port 1"});
}

TEST_F(EFuseTest, ATripIsWarnedOnce) {
    start(0);
    add(4, R"({"tavrinV5Listener": {}})");
    blow("FUSE1");
    board.setLevel("FUSE1", false);
    fire("FUSE1");
    blow("FUSE1");
    // Port index 4 is Port 5 and receiver index 3 is D, counting from A. The second report still
    // shows the trip, so it adds no warning.
    monitor.setSmartReceiverInfo(4, 3, true, true, 0, 0);
    monitor.setSmartReceiverInfo(4, 3, false, true, 0, 0);
    EXPECT_EQ(warnings(), (std::vector<std::string>{"eFUSE Triggered for Port 1", "eFUSE Triggered for Port 5D"}));
    EXPECT_EQ(presets.runs, (std::vector<std::string>{"EFUSE_TRIGGERED Port 1", "EFUSE_TRIGGERED Port 5D"}));

    // Both trips must be gone before the outputs are enabled for the warnings to clear.
    monitor.setSmartReceiverInfo(4, 3, true, false, 0, 0);
    board.setLevel("FUSE1", false);
    monitor.EnableOutputs();
    EXPECT_TRUE(warnings().empty()) << "cleared once the fuses read intact";
}

TEST_F(EFuseTest, APresetRunFromATripMaySwitchTheOutputs) {
    media.write("config/commandPresets.json", R"({"commands": [
        {"name": "EFUSE_TRIGGERED", "command": "Outputs Off", "args": []},
        {"name": "OUTPUTS_DISABLED", "command": "PortsTestPresetLog", "args": ["OUTPUTS_DISABLED"]}]})");
    CommandManager::INSTANCE.LoadPresets();
    // This port's fuse is not involved, so its pin going off can only come from the preset's
    // Outputs Off.
    add(1, R"({"enablePin": "EN2"})");
    start(0);
    blow("FUSE1");
    EXPECT_FALSE(board.level("EN2")) << "the preset ran, outside the registry's lock";
    // EFUSE_TRIGGERED now runs Outputs Off instead of the logging command, so just the preset that
    // this sets off in turn is logged.
    EXPECT_EQ(presets.runs, std::vector<std::string>{"OUTPUTS_DISABLED"});
}

} // namespace
