// GPIO inputs and the /gpio resource of a running daemon on the in-memory
// board: the test presses buttons through the board's control FIFO and reads
// what the daemon did to the lines from its log. The daemon serves its API
// on the fixed port, so it runs in a network namespace of its own.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/UniqueFd.h"
#include "core/NetNamespace.h"
#include "http/HttpClient.h"
#include "support/DaemonProcess.h"
#include "support/ParseJson.h"
#include "support/TempMediaDir.h"

namespace {

constexpr int API_PORT = 32322;

HttpReply Get(const std::string& path) { return HttpRequest("GET", LocalUrl(API_PORT, path)); }

// A daemon on a board described by `chips` (a chips.json text; empty: no
// GPIO chips at all).
class GPIODaemon {
public:
    GPIODaemon(const std::string& chips, const std::string& inputs) : daemon(media) {
        media.write("settings", DaemonProcess::syncPortSetting());
        media.write("config/gpio.json", inputs);
        if (!chips.empty()) {
            board.write("chips.json", chips);
            setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);
        }
        daemon.start({"-f"});
        unsetenv("VYR_GPIO_FAKE");
        started = daemon.waitForLog("Starting main processing loop");
    }
    ~GPIODaemon() {
        daemon.sendCommand("Stop VYRD");
        daemon.wait();
    }

    // Sets an input line of the board, as a button would.
    bool drive(const std::string& line) const {
        UniqueFd control(open(board.file("control").c_str(), O_WRONLY | O_CLOEXEC));
        std::string text = line + "\n";
        return control.get() >= 0 && write(control.get(), text.data(), text.size()) == ssize_t(text.size());
    }

    // Waits up to 20 s for the board's log of line changes to hold `what`.
    bool lineLogShows(const std::string& what) const {
        for (int i = 0; i < 400; i++) {
            if (DaemonProcess::read(board.file("lines.log")).find(what) != std::string::npos) {
                return true;
            }
            usleep(50000);
        }
        return false;
    }

    TempMediaDir media;
    TempMediaDir board;
    DaemonProcess daemon;
    bool started = false;
};

const char* const BOARD = R"({"chips": [{"name": "gpiochip0", "label": "L", "lines": ["BTN", "LED", ""]}]})";

TEST(GPIODaemonTest, AButtonDrivesAnOutputThroughTheGPIOCommand) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    GPIODaemon vyrd(BOARD, R"([{"enabled": true, "pin": "BTN", "mode": "gpio_pu", "debounceTime": 0,
        "rising": {"command": "GPIO", "args": ["LED", "On"]},
        "falling": {"command": "GPIO", "args": ["LED", "Off"]}}])");
    ASSERT_TRUE(vyrd.started) << vyrd.daemon.console();

    ASSERT_TRUE(vyrd.drive("gpiochip0 0 1"));
    EXPECT_TRUE(vyrd.lineLogShows("gpiochip0 1 set 1")) << vyrd.daemon.log();
    ASSERT_TRUE(vyrd.drive("gpiochip0 0 0"));
    EXPECT_TRUE(vyrd.lineLogShows("gpiochip0 1 set 0")) << vyrd.daemon.log();
}

TEST(GPIODaemonTest, GpioResourceListsThePins) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    GPIODaemon vyrd(BOARD, "[]");
    ASSERT_TRUE(vyrd.started) << vyrd.daemon.console();

    HttpReply names = Get("/gpio?list=true");
    EXPECT_EQ(names.code, 200);
    EXPECT_EQ(names.contentType, "application/json");
    EXPECT_EQ(ParseJson(names.body), ParseJson(R"(["BTN", "LED", "L-2"])"));

    Json::Value pins = ParseJson(Get("/gpio").body);
    ASSERT_EQ(pins.size(), 3u);
    EXPECT_EQ(pins[1]["pin"], "LED");
    EXPECT_EQ(pins[1]["gpioLine"], 1);

    HttpReply other = Get("/gpio/x");
    EXPECT_EQ(other.code, 404);
    EXPECT_EQ(other.body, "Not Found");
}

TEST(GPIODaemonTest, GpioResourceWithoutPinsIsAnEmptyList) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    GPIODaemon vyrd("", "[]");
    ASSERT_TRUE(vyrd.started) << vyrd.daemon.console();
    HttpReply none = Get("/gpio");
    EXPECT_EQ(none.code, 200);
    EXPECT_EQ(none.body, "[]");
}

} // namespace
