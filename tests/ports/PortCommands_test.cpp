// The port commands, their arguments, and the pixel-count check from the
// channel tester's count to the warning.

#include <gtest/gtest.h>

#include "ChannelTester.h"
#include "channeloutput/CurrentBasedPixelCountPixelStringTester.h"
#include "ports/PortsFixture.h"
#include "support/CapturedLog.h"
#include "support/ScopedSetting.h"

namespace {

// The channel tester, the pixel counter and the command manager are singletons that outlive each
// test, so whatever SetUp or a test puts into them has to be taken out again in TearDown.
class PortCommandsTest : public PortsFixture {
protected:
    void SetUp() override {
        PortsFixture::SetUp();
        ChannelTester::INSTANCE.RegisterCommands();
    }
    void TearDown() override {
        // A test may end with a count still running. It is stopped first, while the monitor and
        // its ports still exist; the base class removes those last.
        ChannelTester::INSTANCE.StopTest();
        CommandManager::INSTANCE.removeCommand("Test Start");
        CommandManager::INSTANCE.removeCommand("Test Stop");
        tester.setPortPixels(0, 0, 0);
        PortsFixture::TearDown();
    }

    std::unique_ptr<Command::Result> run(const std::string& command, const std::vector<std::string>& args) {
        return CommandManager::INSTANCE.run(command, args);
    }

    // Port 1 counted from a current file: `milliamps` in it, 1 mA per pixel,
    // 100 pixels configured.
    void fileMonitoredPort(int milliamps) {
        media.write("current", std::to_string(milliamps));
        add(0, R"({"enablePin": "EN1", "currentSensor": {"path": ")" + media.file("current") + R"(", "scale": 1}})");
        tester.setPortPixels(0, 0, 100);
        // Initialize decides from the registered ports which commands to offer, so it has to come
        // after add; without ports "Check Pixel Count" would not exist.
        monitor.Initialize(callbacks);
    }

    // Runs "Check Pixel Count" and lets the count and the check finish.
    void checkPixelCount(const std::vector<std::string>& args) {
        std::unique_ptr<Command::Result> result = run("Check Pixel Count", args);
        ASSERT_FALSE(result->isError()) << result->get();
        EXPECT_EQ(ChannelTester::INSTANCE.Testing(), 1) << "the count runs as a channel test";
        EXPECT_EQ(tester.getCurrentStatus(), CurrentBasedPixelCountPixelStringTester::MEASURING);
        // No real time passes: advanceTo fires the timers that fall due within 3000 ms of the fake
        // clock, and these carry the tester from MEASURING to IDLE and end the channel test.
        advanceTo(now + 3000);
        EXPECT_EQ(ChannelTester::INSTANCE.Testing(), 0) << "the check stops the test";
        EXPECT_EQ(tester.getCurrentStatus(), CurrentBasedPixelCountPixelStringTester::IDLE);
    }

    CurrentBasedPixelCountPixelStringTester& tester = CurrentBasedPixelCountPixelStringTester::INSTANCE;
    std::map<int, std::function<bool(int)>> callbacks;
    // 1000 microamps make 1 mA, so the milliamps in the current file equal the pixels counted: 97
    // in the file gives a count of 97.
    ScopedSetting microamps{"PixelCountMicroampsPerPixel", 1000};
};

TEST_F(PortCommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    add(0, R"({"enablePin": "EN1"})");
    monitor.Initialize(callbacks);
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* error;  // null: accepted
    };
    // Both ends of the range, 0 and 20, are accepted, while "2x" and " 2" show that the whole text
    // must be a number, not just its start. Empty strings count as arguments left out and take the
    // defaults.
    const Case cases[] = {
        {"Set Port Status", {}, "Required arguments not provided"},
        {"Set Port Status", {"Port 1"}, "Required arguments not provided"},
        {"Check Pixel Count", {"--ALL--", "abc", "Warn"}, "Sensitivity must be a whole number from 0 to 20, not \"abc\""},
        {"Check Pixel Count", {"--ALL--", "21"}, "Sensitivity must be a whole number from 0 to 20, not \"21\""},
        {"Check Pixel Count", {"--ALL--", "-1"}, "Sensitivity must be a whole number from 0 to 20, not \"-1\""},
        {"Check Pixel Count", {"--ALL--", "2x"}, "Sensitivity must be a whole number from 0 to 20, not \"2x\""},
        {"Check Pixel Count", {"--ALL--", " 2"}, "Sensitivity must be a whole number from 0 to 20, not \" 2\""},
        {"Check Pixel Count", {"--ALL--", "2", "Shout"}, "Action must be Warn or Log, not \"Shout\""},
        {"Check Pixel Count", {}, nullptr},
        {"Check Pixel Count", {"Port 1", "0", "Log"}, nullptr},
        {"Check Pixel Count", {"Port 1", "20", "Warn"}, nullptr},
        {"Check Pixel Count", {"", "", ""}, nullptr},
        {"Set Port Status", {"Port 1", "1"}, nullptr},
        {"Outputs On", {}, nullptr},
        {"Outputs Off", {"ignored"}, nullptr},
    };
    for (const Case& c : cases) {
        // An accepted check leaves its count running. Without this stop, a refused case after it
        // would still see a test in progress and fail.
        ChannelTester::INSTANCE.StopTest();
        std::unique_ptr<Command::Result> result = run(c.command, c.args);
        EXPECT_EQ(result->isError(), c.error != nullptr) << c.command << " " << testing::PrintToString(c.args);
        EXPECT_EQ(result->get(), c.error ? c.error : "OK") << c.command << " " << testing::PrintToString(c.args);
        if (std::string(c.command) == "Check Pixel Count") {
            EXPECT_EQ(ChannelTester::INSTANCE.Testing(), c.error ? 0 : 1)
                << "a refused check starts no count: " << testing::PrintToString(c.args);
        }
    }
}

// With no ports registered, Initialize still adds "Outputs On" but not the two commands that name
// a port. Running a command that is not registered gives an error result, which is how the test
// tells them apart.
TEST_F(PortCommandsTest, PortCommandsNeedPorts) {
    monitor.Initialize(callbacks);
    EXPECT_FALSE(run("Outputs On", {})->isError());
    EXPECT_TRUE(run("Set Port Status", {"Port 1", "1"})->isError());
    EXPECT_TRUE(run("Check Pixel Count", {})->isError());
    monitor.Cleanup();
    EXPECT_TRUE(run("Outputs On", {})->isError()) << "removed again";
}

TEST_F(PortCommandsTest, SetPortStatusSwitchesAllOrOne) {
    add(0, R"({"enablePin": "EN1"})");
    add(1, R"({"enablePin": "!EN2"})");
    monitor.Initialize(callbacks);
    EXPECT_EQ(run("Set Port Status", {"--ALL--", "1"})->get(), "OK");
    EXPECT_TRUE(board.level("EN1"));
    EXPECT_FALSE(board.level("EN2"));
    // Switching all ports runs the preset once, not once for each port.
    EXPECT_EQ(presets.runs, std::vector<std::string>{"OUTPUTS_ENABLED"});
    run("Set Port Status", {"Port 2", "false"});
    EXPECT_TRUE(board.level("EN1"));
    EXPECT_TRUE(board.level("EN2"));
    // An unknown port name changes no pin. Neither this call nor the one for Port 2 runs a preset,
    // so the list below holds just the two from "--ALL--".
    run("Set Port Status", {"Port 9", "true"});
    run("Set Port Status", {"--ALL--", "off"});
    EXPECT_FALSE(board.level("EN1"));
    EXPECT_EQ(presets.runs, (std::vector<std::string>{"OUTPUTS_ENABLED", "OUTPUTS_DISABLED"}));
}

// The difference must exceed the sensitivity: 97 of 100 is 3 off, which warns at 2 but not at 3.
// The second check also has to remove the warning that the first one left.
TEST_F(PortCommandsTest, CheckPixelCountWarnsBeyondTheSensitivity) {
    fileMonitoredPort(97);
    checkPixelCount({"--ALL--", "2", "Warn"});
    EXPECT_EQ(monitor.GetPixelCount(0), 97);
    EXPECT_TRUE(JsonMatches(status(), ParseJson(R"([{"name": "Port 1", "ma": 97, "pixelCount": 97}])")));
    EXPECT_EQ(warnings(), std::vector<std::string>{"Port 1 configured for 100 pixels but 97 pixels detected."});

    checkPixelCount({"Port 1", "3", "Warn"});
    EXPECT_TRUE(warnings().empty()) << "within the sensitivity the warning goes";
}

TEST_F(PortCommandsTest, CheckPixelCountLogsInsteadWhenAsked) {
    fileMonitoredPort(90);
    {
        // The inner scope ends this capture before the second check, so each log holds the output
        // of one check. Here the count is 10 off at a sensitivity of 10, which stays silent; at 9
        // below it is logged.
        CapturedLog log;
        checkPixelCount({"--ALL--", "10", "Log"});
        EXPECT_FALSE(log.contains("pixels detected")) << log.text();
    }
    CapturedLog log;
    // Several ports may be given, separated by commas. Port 2 does not exist here and does not
    // keep Port 1 from being checked.
    checkPixelCount({"Port 2,Port 1", "9", "Log"});
    EXPECT_TRUE(log.contains("Port 1 configured for 100 pixels but 90 pixels detected.")) << log.text();
    EXPECT_TRUE(warnings().empty());
}

TEST_F(PortCommandsTest, ACheckOfOtherPortsLeavesAPortAlone) {
    fileMonitoredPort(50);
    // Port 1 is 50 pixels off and would warn at this sensitivity if it were checked, so an empty
    // list proves that it was left out.
    checkPixelCount({"Port 2", "2", "Warn"});
    EXPECT_TRUE(warnings().empty());
}

TEST_F(PortCommandsTest, APixelCountWarningGivesWayToAFuseWarning) {
    fileMonitoredPort(50);
    add(0, R"({"enablePin": "EN1", "eFusePin": "FUSE1"})");  // same port: configuration only
    checkPixelCount({});
    EXPECT_EQ(warnings(), std::vector<std::string>{"Port 1 configured for 100 pixels but 50 pixels detected."});
    // The fuse pin added above gets no watch, so the trip is reported as receiver slot 0 of port
    // 0. That is the slot holding the count's warning, and the port has no listener, so the text
    // says "Port 1" without a letter.
    monitor.setSmartReceiverInfo(0, 0, true, true, 0, 0);
    EXPECT_EQ(warnings(), std::vector<std::string>{"eFUSE Triggered for Port 1"})
        << "a slot shows one warning at a time";
}

} // namespace
