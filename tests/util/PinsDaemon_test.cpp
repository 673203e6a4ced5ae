/*
 * Starts the real daemon on a temporary media directory, waits for its main loop, stops it by
 * command and inspects the console output or the files it leaves. One test runs without a GPIO
 * fixture, the other with a fake board described in JSON.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"

namespace {

// Runs the daemon on a fresh media directory until its main loop runs, then
// stops it; returns its console output.
std::string RunDaemon(const TempMediaDir& media) {
    media.write("settings", DaemonProcess::syncPortSetting());
    DaemonProcess daemon(media);
    daemon.start({"-f"});
    EXPECT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    EXPECT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
    return daemon.console();
}

TEST(PinsDaemon, WithoutGPIOHardwareTheDaemonRunsAndSaysSoOnce) {
    TempMediaDir media;
    EXPECT_EQ(occurrences(RunDaemon(media), "Unknown type: 0\n"), 1u);
}

TEST(PinsDaemon, FixtureSelectsTheInMemoryBoard) {
    TempMediaDir media;
    TempMediaDir board;
    board.write("chips.json", R"({"chips": [{"name": "gpiochip0", "label": "L", "lines": 2}]})");
    // Must be set before RunDaemon so that the daemon starts with it, and is removed afterwards so
    // that other tests run without the fake board.
    setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);
    std::string console = RunDaemon(media);
    unsetenv("VYR_GPIO_FAKE");
    struct stat control {};
    ASSERT_EQ(stat(board.file("control").c_str(), &control), 0) << console;
    EXPECT_TRUE(S_ISFIFO(control.st_mode));
}

} // namespace
