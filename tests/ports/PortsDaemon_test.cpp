// The port registry of a running daemon on the in-memory board, asked over
// HTTP with libcurl. The recording test output stands in for the pixel
// strings and registers two ports. The daemon serves its API on the fixed
// port, so it runs in a network namespace of its own.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/UniqueFd.h"
#include "core/NetNamespace.h"
#include "ports/JsonMatch.h"
#include "http/HttpClient.h"
#include "support/DaemonProcess.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"

namespace {

constexpr int API_PORT = 32322;

HttpReply Get(const std::string& path) { return HttpRequest("GET", LocalUrl(API_PORT, path)); }

// Asks `path` until its JSON contains `expected`, for up to 10 s.
::testing::AssertionResult EventuallyContains(const std::string& path, const std::string& expected) {
    // Declared outside the loop so that a failure can show the last answer received.
    HttpReply reply;
    for (int i = 0; i < 100; i++) {
        reply = Get(path);
        Json::Value actual;
        // Any status but 200 and any body that does not parse count as not there yet, and the next
        // round asks again.
        if (reply.code == 200 && LoadJsonFromString(reply.body, actual) && JsonMatches(actual, ParseJson(expected))) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionFailure() << path << " answered " << reply.code << " " << reply.body;
}

class PortsDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NET_NAMESPACE(ns);
        // At 1000 microamps per pixel and a scale of 1, the 97 in the current file makes Port 1
        // count 97 of its 100 pixels. Port 2 has no sensor at all. All the files are written
        // before the start, so that the daemon finds them when it reads its configuration.
        media.write("settings", DaemonProcess::syncPortSetting() + "PixelCountMicroampsPerPixel = \"1000\"\n");
        media.write("current1", "97");
        media.write("config/co-other.json", R"({"channelOutputs": [{"type": "TestOutput", "enabled": 1,
            "startChannel": 1, "channelCount": 450, "recordFile": ")" + media.file("records") + R"(",
            "ports": [{"enablePin": "EN1", "eFusePin": "FUSE1", "pixelCount": 100,
                       "currentSensor": {"path": ")" + media.file("current1") + R"(", "scale": 1}},
                      {"enablePin": "!EN2", "pixelCount": 50, "row": 1, "col": 2}]}]})");
        board.write("chips.json", R"({"chips": [{"name": "gpiochip0", "label": "P",
            "lines": ["EN1", "EN2", "FUSE1", "FUSE2"]}]})");
        // The daemon takes the path of the fake board from its environment, so the variable is set
        // just around the start and does not stay behind in the test process.
        setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);
        daemon.start({"-f"});
        unsetenv("VYR_GPIO_FAKE");
        ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    }
    void TearDown() override {
        // TearDown also runs when SetUp ended early, and then there may be no daemon to stop.
        if (daemon.pid() > 0) {
            daemon.sendCommand("Stop VYRD");
            // The log is read after the process has ended, so that messages written during
            // shutdown are in it.
            EXPECT_EQ(daemon.wait(), 0);
            EXPECT_EQ(daemon.log().find("Failed to remove descripto"), std::string::npos)
                << "the ports' pin watches go without touching the closed epoll set";
        }
    }

    // Sends one command of the form "chip line level" to the fake board's control file. A failed
    // open or a short write returns false, so the caller can stop instead of waiting for a change
    // that will not come.
    bool drive(const std::string& line) const {
        UniqueFd control(open(board.file("control").c_str(), O_WRONLY | O_CLOEXEC));
        std::string text = line + "\n";
        return control.get() >= 0 && write(control.get(), text.data(), text.size()) == ssize_t(text.size());
    }

    // Members are destroyed in reverse order: the daemon goes first, then the directories it uses,
    // and the network namespace last. The daemon also takes media in its constructor and so has to
    // follow it.
    NetNamespace ns;
    TempMediaDir media;
    TempMediaDir board;
    DaemonProcess daemon{media};
};

TEST_F(PortsDaemon, PortsListPixelCountAndStop) {
    HttpReply ports = Get("/vyrd/ports");
    EXPECT_EQ(ports.code, 200);
    EXPECT_EQ(ports.contentType, "application/json");
    EXPECT_TRUE(JsonMatches(ParseJson(ports.body), ParseJson(R"([{"name": "Port 1", "ma": 97, "status": true},
        {"name": "Port 2", "row": 1, "col": 2}])")))
        << ports.body;

    HttpReply list = Get("/vyrd/ports/list");
    EXPECT_EQ(list.code, 200);
    // Compared with plain equality, unlike the other answers: the order and the leading "--ALL--"
    // entry are part of what is checked.
    EXPECT_EQ(ParseJson(list.body), ParseJson(R"(["--ALL--", "Port 1", "Port 2"])"));

    // The request starts the count and answers with the status without waiting for a result, so
    // the running test and the counts are polled for below. Port 2 has no sensor and ends at 0.
    HttpReply count = Get("/vyrd/ports/pixelCount");
    EXPECT_EQ(count.code, 200);
    EXPECT_EQ(ParseJson(count.body).size(), 2u) << "answers with the status";
    EXPECT_TRUE(EventuallyContains("/vyrd/testing", R"({"enabled": true, "mode": "Output Specific", "testType": 999})"));
    EXPECT_TRUE(EventuallyContains("/vyrd/ports", R"([{"name": "Port 1", "pixelCount": 97},
        {"name": "Port 2", "pixelCount": 0}])"));

    // A count started through this path goes on as a channel test until it is told to stop,
    // whereas the "Check Pixel Count" command ends its own.
    HttpReply stop = Get("/vyrd/ports/stop");
    EXPECT_EQ(stop.code, 200);
    EXPECT_TRUE(EventuallyContains("/vyrd/testing", R"({"enabled": false})"));

    HttpReply other = Get("/vyrd/ports/other");
    EXPECT_EQ(other.code, 404);
    EXPECT_EQ(other.body, "Not Found");
}

TEST_F(PortsDaemon, CheckPixelCountWarnsThroughTheCommandApi) {
    // The path segments after the command name are its arguments. With a sensitivity of 2, Port 1
    // is 3 pixels off and Port 2 is 50 off, so both must warn.
    HttpReply run = Get("/command/Check%20Pixel%20Count/--ALL--/2/Warn");
    EXPECT_EQ(run.code, 200) << run.body;
    EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", "Port 1 configured for 100 pixels but 97 pixels detected."));
    EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", "Port 2 configured for 50 pixels but 0 pixels detected."));
    EXPECT_TRUE(EventuallyContains("/vyrd/testing", R"({"enabled": false})")) << "the check ends the count";

    // A refused argument reaches the client as status 400 with the command's own error text as the
    // body.
    HttpReply refused = Get("/command/Check%20Pixel%20Count/--ALL--/many/Warn");
    EXPECT_EQ(refused.code, 400);
    EXPECT_EQ(refused.body, "Sensitivity must be a whole number from 0 to 20, not \"many\"");
}

TEST_F(PortsDaemon, ABlownFuseCutsItsPortThroughTheGPIOWatch) {
    ASSERT_EQ(Get("/command/Outputs%20On").code, 200);
    EXPECT_TRUE(EventuallyContains("/vyrd/ports", R"([{"name": "Port 1", "enabled": true, "status": true},
        {"name": "Port 2", "enabled": true}])"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the watch's debounce time
    ASSERT_TRUE(drive("gpiochip0 2 1"));
    EXPECT_TRUE(EventuallyContains("/vyrd/ports", R"([{"name": "Port 1", "enabled": false, "status": false},
        {"name": "Port 2", "enabled": true}])"));
    EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", "eFUSE Triggered for Port 1"));
}

} // namespace
