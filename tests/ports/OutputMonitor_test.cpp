// The port registry: pins, current monitors, smart-receiver ports, switching
// and groups, on the in-memory board.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "ports/PortsFixture.h"

namespace {

using OutputMonitorTest = PortsFixture;

// A "!" before a pin name inverts its active level, "+" and "-" pull an input up or down, and the
// two kinds combine: "!-FUSE4" is pulled down and intact when high, while plain "FUSE1" has no
// bias and is intact when low.
TEST_F(OutputMonitorTest, PinPrefixesChooseSensePullAndOffLevel) {
    struct Case {
        const char* enablePin;
        const char* fusePin;
        bool enableOffLevel;
        GPIOBias fuseBias;
        bool fuseIntactLevel;
    };
    const Case cases[] = {
        {"EN1", "FUSE1", false, GPIOBias::Disable, false},
        {"!EN2", "-FUSE2", true, GPIOBias::PullDown, false},
        {"EN3", "+FUSE3", false, GPIOBias::PullUp, false},
        {"!EN4", "!-FUSE4", true, GPIOBias::PullDown, true},
        {"EN5", "!FUSE5", false, GPIOBias::Disable, true},
    };
    for (int port = 0; port < int(std::size(cases)); port++) {
        const Case& c = cases[port];
        const std::string fuse = "FUSE" + std::to_string(port + 1);
        const std::string enable = "EN" + std::to_string(port + 1);
        // The line gets its intact level before the port is added, so registration does not meet a
        // fuse that already reads as blown.
        board.setLevel(fuse, c.fuseIntactLevel);
        add(port, std::string(R"({"enablePin": ")") + c.enablePin + R"(", "eFusePin": ")" + c.fusePin + "\"}");
        // Taken before EnableOutputs, so this is the state that registration alone leaves: "!EN2"
        // must be requested high, since low would switch the output on at once.
        FakeGPIOBackend::LineState enableLine = board.line(enable);
        EXPECT_EQ(enableLine.request.type, GPIORequestType::Output) << c.enablePin;
        EXPECT_EQ(enableLine.request.defaultValue, c.enableOffLevel ? 1 : 0) << "requested at its off level: " << c.enablePin;
        EXPECT_EQ(enableLine.request.consumer, "VYRD-Enable-Port " + std::to_string(port + 1));
        EXPECT_EQ(enableLine.level, c.enableOffLevel) << c.enablePin;
        FakeGPIOBackend::LineState fuseLine = board.line(fuse);
        EXPECT_EQ(fuseLine.request.type, GPIORequestType::Input) << c.fusePin;
        EXPECT_EQ(fuseLine.request.bias, c.fuseBias) << c.fusePin;
        EXPECT_EQ(fuseLine.request.consumer, "VYRD-eFuse" + std::to_string(port + 1));
    }
    monitor.EnableOutputs();
    Json::Value ports = status();
    // Fatal, because the loop below indexes the status by port number and relies on one entry for
    // each port, in order.
    ASSERT_EQ(ports.size(), std::size(cases));
    for (int port = 0; port < int(std::size(cases)); port++) {
        const Case& c = cases[port];
        EXPECT_EQ(board.level("EN" + std::to_string(port + 1)), !c.enableOffLevel) << c.enablePin;
        EXPECT_EQ(ports[port]["enabled"], true) << c.enablePin;
        EXPECT_EQ(ports[port]["status"], true) << "intact at its OK level: " << c.fusePin;
        // The opposite level is a blown fuse.
        board.setLevel("FUSE" + std::to_string(port + 1), !c.fuseIntactLevel);
        // Changing the level alone tells the monitor nothing; the registered watch has to run with
        // the new value. For "!-FUSE4" the blown level is low, and the cut puts "!EN4" back to
        // high.
        fire("FUSE" + std::to_string(port + 1));
        EXPECT_EQ(board.level("EN" + std::to_string(port + 1)), c.enableOffLevel) << "cut: " << c.fusePin;
    }
    EXPECT_EQ(warnings().size(), std::size(cases));
}

TEST_F(OutputMonitorTest, SharedAndEmptyEnablePins) {
    add(0, R"({"enablePin": "EN1"})");
    // Passing false registers a port without channels. EN1 stays in the list that EnableOutputs
    // drives because port 0 has put it there, while EN2 belongs to no other port and drops out of
    // it.
    add(1, R"({"enablePin": "EN1"})", false);
    add(2, R"({"enablePin": "EN2"})", false);
    add(3, R"({"enablePin": ""})");
    add(4, R"({"enablePin": "NOPE"})");

    monitor.EnableOutputs();
    EXPECT_TRUE(board.level("EN1")) << "a port without channels leaves the other's pin listed";
    EXPECT_FALSE(board.level("EN2")) << "a port without channels takes its own pin off the list";
    // Five calls give four entries, as port index 3 has an empty pin. "Port 2" shows as enabled
    // although it has no channels, because its state is that of the shared EN1. Names count from
    // 1, so index 4 is "Port 5".
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"name": "Port 1", "enabled": true},
        {"name": "Port 2", "enabled": true}, {"name": "Port 3", "enabled": false}, {"name": "Port 5"}])")))
        << "an empty enable pin alone makes no port; a missing one still does";
    EXPECT_EQ(status().size(), 4u);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Could not find pin NOPE to enable output Port 5"});

    // SetOutput finds the port by name and drives its pin whether or not the pin is in the common
    // list. DisableOutputs goes by that list, which is why EN2 stays high below while EN1 goes
    // low.
    monitor.SetOutput("Port 3", true);
    EXPECT_TRUE(board.level("EN2")) << "switched by name all the same";
    monitor.DisableOutputs();
    EXPECT_FALSE(board.level("EN1"));
    EXPECT_TRUE(board.level("EN2")) << "no longer among the pins switched together";
}

// The second call for port 0 updates row, column and bank but keeps the pins of the first: the
// watch stays on FUSE1 and none is added for FUSE2. To change pins, the port has to be removed
// first.
TEST_F(OutputMonitorTest, RegisteringAPortAgainOnlyRefreshesItsConfiguration) {
    add(0, R"({"enablePin": "EN1", "eFusePin": "FUSE1", "row": 1, "col": 2})");
    add(0, R"({"enablePin": "EN2", "eFusePin": "FUSE2", "row": 3, "col": 4, "bank": "B"})");
    EXPECT_EQ(watchesOf("FUSE1"), 1u);
    EXPECT_EQ(watchesOf("FUSE2"), 0u);
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"name": "Port 1", "row": 3, "col": 4, "bank": "B"}])")));
    // Removal must also take the fuse watch away, or its callback would outlive the port it acts
    // on.
    monitor.RemovePortConfiguration(0, Json::Value());
    EXPECT_EQ(watchesOf("FUSE1"), 0u);
    EXPECT_EQ(status().size(), 0u);
}

// Each configuration has one member of the wrong JSON type: an array for a pin name, a string for
// the sensor object, a string for the row. The third also has a valid enable pin, and still no
// partly registered port may remain in the status.
TEST_F(OutputMonitorTest, WronglyTypedConfigurationRefusesThePort) {
    add(0, R"({"enablePin": ["EN1"]})");
    add(1, R"({"currentSensor": "adc"})");
    add(2, R"({"enablePin": "EN3", "row": "top"})");
    EXPECT_EQ(status().size(), 0u);
}

// The reading is (raw - offset) * scale, with negative results reported as 0. The first case gives
// (1000 - 200) * 0.5 = 400, where scaling first would give 300. The third gives (150 - 200) * 2 =
// -100 and so reads 0.
TEST_F(OutputMonitorTest, CurrentMonitorsApplyOffsetThenScale) {
    const std::string file = media.file("current");
    struct Case {
        std::string sensor;
        std::string raw;  // the file's text, or the sensor channel's value
        unsigned milliamps;
    };
    const Case cases[] = {
        {R"({"path": ")" + file + R"(", "scale": 0.5, "offset": 200})", "1000\n", 400},
        {R"({"path": ")" + file + R"(", "scale": 2})", "150", 300},
        {R"({"path": ")" + file + R"(", "scale": 2, "offset": 200})", "150", 0},
        {R"({"path": ")" + file + R"(", "offset": 10})", "150", 0},  // no scale reads as 0
        {R"({"path": ")" + media.file("absent") + R"(", "scale": 1})", "150", 0},
        {R"({"sensor": "adc", "channel": 3, "scale": 1.5, "offset": 100})", "300", 300},
        {R"({"sensor": "adc", "channel": 3, "scale": 1})", "-20", 0},
        {R"({"sensor": "other", "channel": 3, "scale": 1})", "300", 0},
    };
    for (const Case& c : cases) {
        media.write("current", c.raw);
        // The same raw value goes to the file and to channel 3, so each case reads whichever
        // source its configuration names. The fixture knows just the "adc" source; for "other" it
        // hands out an empty function, and the port must then read 0 instead of calling it.
        sensorValues[3] = std::stof(c.raw);
        add(0, R"({"currentSensor": )" + c.sensor + "}");
        Json::Value ports = status();
        ASSERT_EQ(ports.size(), 1u) << c.sensor;
        EXPECT_EQ(ports[0]["ma"], c.milliamps) << c.sensor << " at " << c.raw;
        EXPECT_FLOAT_EQ(monitor.GetPortCurrentValues().at(0), float(c.milliamps)) << c.sensor;
        // A further add for an existing port would keep the old sensor, so the port has to go
        // before the next case can install its own.
        monitor.RemovePortConfiguration(0, Json::Value());
    }
    // The set folds the repeated requests for channel 3 into one. An unknown source is not
    // recorded, so another number here would mean that a wrong channel was asked for.
    EXPECT_EQ(std::set<int>(enabledChannels.begin(), enabledChannels.end()), std::set<int>{3});
    EXPECT_TRUE(std::find(sensorUpdates.begin(), sensorUpdates.end(), true) != sensorUpdates.end())
        << "current values ask for fresh readings";
    EXPECT_TRUE(std::find(sensorUpdates.begin(), sensorUpdates.end(), false) != sensorUpdates.end())
        << "the status takes cached ones";
}

// One listener entry registers a block of four ports, so those at 0, 4 and 8 make twelve. The
// entry for port 5 falls inside the second block: it adds no block of its own and just sets the
// bank of that port.
TEST_F(OutputMonitorTest, SmartReceiverBlocksTakeDistinctGridPositions) {
    add(0, R"({"tavrinV5Listener": {}})");
    add(4, R"({"tavrinV5Listener": {}})");
    add(8, R"({"tavrinV5Listener": {}})");
    add(5, R"({"tavrinV5Listener": {}, "bank": "X"})");  // a string on an existing receiver port
    Json::Value ports = status();
    ASSERT_EQ(ports.size(), 12u);
    std::set<std::pair<int, int>> positions;
    for (int port = 0; port < 12; port++) {
        const Json::Value& p = ports[port];
        EXPECT_EQ(p["name"], "Port " + std::to_string(port + 1));
        EXPECT_EQ(p["smartReceivers"], true);
        // Twelve distinct pairs are expected from twelve ports, so two ports sharing a position
        // would leave the set short. Ports 0 to 7 fill row 0 from column 1 to 8, and ports 8 to 11
        // go on in row 8 from column 1.
        positions.insert({p["row"].asInt(), p["col"].asInt()});
        EXPECT_TRUE(monitor.isPortInGroup(-1, port));
    }
    EXPECT_EQ(positions, (std::set<std::pair<int, int>>{{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7},
                                                         {0, 8}, {8, 1}, {8, 2}, {8, 3}, {8, 4}}));
    EXPECT_EQ(ports[5]["bank"], "X");
}

// A configured position is given to all four ports of the block as it stands, without spreading
// them over columns as the computed positions are.
TEST_F(OutputMonitorTest, SmartReceiverRowFromTheConfigurationWins) {
    add(0, R"({"tavrinV5Listener": {}, "row": 5, "col": 7})");
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"row": 5, "col": 7}, {"row": 5, "col": 7},
        {"row": 5, "col": 7}, {"row": 5, "col": 7}])")));
}

TEST_F(OutputMonitorTest, CurrentsAfterEnableAndDisable) {
    sensorValues[1] = 250;
    add(0, R"({"enablePin": "EN1", "currentSensor": {"sensor": "adc", "channel": 1, "scale": 1}})");
    add(1, R"({"tavrinV5Listener": {}})");
    // Slot 0 shows up as "A" and slot 2 as "C" in the status of port index 1. A pixel count of
    // 65535 means that there is none, so "C" must have no pixelCount member at all.
    monitor.setSmartReceiverInfo(1, 0, true, false, 120, 50);
    monitor.setSmartReceiverInfo(1, 2, true, false, 80, 65535);
    monitor.EnableOutputs();
    // The listener adds four ports after the plain one, hence five values. The entry of port 1 is
    // the 120 mA of slot A; the 80 mA of slot C is neither added to it nor listed apart, and
    // appears just in the status.
    EXPECT_EQ(monitor.GetPortCurrentValues(), (std::vector<float>{250, 120, 0, 0, 0}));
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"ma": 250, "enabled": true}, {"name": "Port 2",
        "smartReceivers": true, "A": {"ma": 120.0, "enabled": true, "status": true, "pixelCount": 50},
        "C": {"ma": 80.0, "enabled": true, "status": true}}, {}, {}, {}])")));
    EXPECT_FALSE(status()[1]["C"].isMember("pixelCount"));

    monitor.DisableOutputs();
    EXPECT_EQ(monitor.GetPortCurrentValues(), (std::vector<float>{250, 0, 0, 0, 0}))
        << "a plain port's sensor still reads; receiver currents are cleared";
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"ma": 250, "enabled": false},
        {"A": {"ma": 0.0, "enabled": false}, "C": {"ma": 0.0, "enabled": false}}, {}, {}, {}])")));
    // Enabling marks the receiver slots as on again but does not bring back the 120 mA that
    // disabling cleared.
    monitor.EnableOutputs();
    EXPECT_EQ(monitor.GetPortCurrentValues(), (std::vector<float>{250, 0, 0, 0, 0}));
    EXPECT_EQ(status()[1]["A"]["enabled"], true);
}

TEST_F(OutputMonitorTest, SetOutputSwitchesAPlainPortAndAsksAReceiver) {
    std::vector<std::string> requests;
    add(0, R"({"enablePin": "EN1"})");
    add(1, R"({"enablePin": "!EN2", "eFusePin": "FUSE2"})");
    add(4, R"({"tavrinV5Listener": {}})");
    monitor.SetOutput("Port 5B", false);  // no callback yet: dropped
    // Each request is kept as port index, slot letter and action, so "4B ToggleOutput" is what
    // "Port 5B" turns into.
    monitor.setReceiverActionCallback([&](int port, int receiver, const std::string& action) {
        requests.push_back(std::to_string(port) + char('A' + receiver) + " " + action);
    });
    monitor.setSmartReceiverInfo(4, 1, true, false, 0, 10);
    // The fourth argument reports a tripped fuse, which raises the warning straight away. Port
    // index 6 lies in the block that starts at 4, and slot 2 is C, hence "Port 7C".
    monitor.setSmartReceiverInfo(6, 2, true, true, 0, 10);
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 7C"});

    // An unprefixed fuse pin is blown when high. The level is set before the outputs go on, and
    // the cut comes when the watch fires.
    board.setLevel("FUSE2", true);
    monitor.EnableOutputs();
    fire("FUSE2");
    EXPECT_TRUE(board.level("EN2")) << "cut, active low";
    // FUSE2 still reads high here, yet the output goes on and its warning goes; the warning of
    // Port 7C is not touched.
    monitor.SetOutput("Port 2", true);
    EXPECT_FALSE(board.level("EN2"));
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 7C"})
        << "switching a port clears its fuse warning";
    monitor.SetOutput("Port 2", false);
    EXPECT_TRUE(board.level("EN2"));
    EXPECT_TRUE(board.level("EN1")) << "only the named port";

    // A receiver is asked to toggle or to reset, not to take a given state, so SetOutput compares
    // the wish with the slot's last reported state. B is on: a wish for on sends nothing and a
    // wish for off sends a toggle. C is tripped, so a wish for on becomes a reset.
    monitor.SetOutput("Port 5B", true);   // enabled already: nothing
    monitor.SetOutput("Port 5B", false);  // toggles
    monitor.SetOutput("Port 7C", true);   // tripped: reset
    monitor.SetOutput("Port 5", false);   // no enable pin and no slot: nothing
    monitor.SetOutput("Port 9", true);
    EXPECT_EQ(requests, (std::vector<std::string>{"4B ToggleOutput", "6C ResetOutput"}));
}

TEST_F(OutputMonitorTest, ALockedGroupKeepsSensorsAndCountsToItsPorts) {
    sensorValues[0] = 100;
    sensorValues[1] = 200;
    add(0, R"({"group": 0, "currentSensor": {"sensor": "adc", "channel": 0, "scale": 1}})");
    add(1, R"({"group": 2, "currentSensor": {"sensor": "adc", "channel": 1, "scale": 1}})");
    // Groups 0 and 2 are in use, yet the result is 3: it is the highest group number plus one, not
    // the number of different groups.
    EXPECT_EQ(monitor.getNumGroups(), 3);
    monitor.lockToGroup(2);
    EXPECT_EQ(sensorGroup, 2);
    // Port 0's sensor would give 100, but the lock keeps it from being read, and no earlier call
    // here has stored a value, so its current is still 0.
    EXPECT_EQ(monitor.GetPortCurrentValues(), (std::vector<float>{0, 200}))
        << "a port outside the group shows its stored current";
    // For a port outside the locked group the count is stored as -1 in place of the 10 given,
    // which keeps it apart from a real count of 0.
    monitor.SetPixelCount(0, 10, 12);
    monitor.SetPixelCount(1, 20, 22);
    EXPECT_EQ(monitor.GetPixelCount(0), -1);
    EXPECT_EQ(monitor.GetPixelCount(1), 20);
    EXPECT_TRUE(monitor.isPortInGroup(2, 1));
    EXPECT_FALSE(monitor.isPortInGroup(2, 0));
    // Port index 7 does not exist. Queries about it answer false and 0 rather than failing or
    // creating a port.
    EXPECT_FALSE(monitor.isPortInGroup(0, 7));
    EXPECT_EQ(monitor.GetPixelCount(7), 0);

    // Group -1 lifts the lock: port 0's sensor is read again, and a new count replaces the -1.
    monitor.lockToGroup(-1);
    EXPECT_EQ(monitor.GetPortCurrentValues(), (std::vector<float>{100, 200}));
    monitor.SetPixelCount(0, 10, 12);
    EXPECT_EQ(monitor.GetPixelCount(0), 10);
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"pixelCount": 10}, {"pixelCount": 20}])")));
}

} // namespace
