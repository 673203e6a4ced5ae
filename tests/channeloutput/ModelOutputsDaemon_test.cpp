// Outputs that draw into overlay models, loaded by the daemon: entries
// naming no model leave a warning each and the daemon runs on, while a
// framebuffer matrix beside them draws its first frame on the screen.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "support/DaemonProcess.h"
#include "support/FrameBufferSysroot.h"

namespace {

TEST(ModelOutputsDaemon, EntriesWithoutAModelWarnAndTheDaemonRunsOn) {
    TempMediaDir media;
    FrameBufferSysroot root;
    const std::string device = "fbd" + std::to_string(getpid());
    root.addScreen(device, {8, 4, 16, 0});
    media.write("config/models.json", R"({"autoCreate": false})");
    media.write("config/lights.txt", "1,1,1,3,0,#000000\n");
    media.write("settings", DaemonProcess::syncPortSetting());
    const char* entries = R"({"channelOutputs": [
        {"type": "FBMatrix", "enabled": 1, "startChannel": 1, "channelCount": 96, "modelName": "Nowhere"},
        {"type": "VirtualDisplay", "enabled": 1, "startChannel": 1, "channelCount": 3, "modelName": "Nowhere",
         "layoutFile": "lights.txt"},
        {"type": "VirtualMatrix", "enabled": 1, "startChannel": 1, "channelCount": 96, "width": 8, "height": 4,
         "device": "/dev/@DEVICE@"}]})";
    std::string text = entries;
    text.replace(text.find("@DEVICE@"), 8, device);
    media.write("config/channeloutputs.json", text);

    DaemonProcess daemon(media);
    daemon.start({"-f"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    for (const char* warning : {"VirtualMatrix: Invalid Pixel Overlay Model: Nowhere",
                                "Could not initialize output type FBMatrix. Check logs for details.",
                                "Could not initialize output type VirtualDisplay. Check logs for details."}) {
        EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", warning))
            << warning << "\n" << DaemonProcess::read(media.file("tmp/warnings.json"));
    }
    EXPECT_TRUE(daemon.waitForLog("Invalid Pixel Overlay Model: 'Nowhere'", 2)) << daemon.log();
    // The legacy entry's model shows the start-up blanking frame.
    const std::string screen = root.file("dev/" + device);
    for (int i = 0; i < 200 && std::filesystem::file_size(screen) == 0; i++) {
        usleep(10000);
    }
    EXPECT_EQ(std::filesystem::file_size(screen), 8u * 4 * 2);
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
