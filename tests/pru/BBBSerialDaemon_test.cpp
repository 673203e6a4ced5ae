// Serial entries that cannot run, or have nothing to send, say so; the
// daemon runs on.

#include <gtest/gtest.h>

#include "SerialRig.h"
#include "support/DaemonProcess.h"

namespace pru {
namespace {

TEST(BBBSerialDaemon, MissingCapeNoLanesAndAFailedBuildAreReportedAndTheDaemonRunsOn) {
    TempMediaDir media;
    PruSysroot sysroot;
    sysroot.write("opt/vyr/capes/pb/strings/Serial4.json", SaveJsonToString(SerialCape(FOUR_PINS)));
    sysroot.write("opt/vyr/src/pru/compileSerial.sh", "exit 1\n");
    // The daemon's own in-memory board, apart from this process's.
    TempMediaDir board;
    board.write("chips.json", PocketBeagleChips());
    const std::string ownBoard = getenv("VYR_GPIO_FAKE") ? getenv("VYR_GPIO_FAKE") : "";
    setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);

    Json::Value missingCape = SerialEntry("DMX", {{0, 1, 512}}, "NoCape");
    missingCape["pinoutVersion"] = "3.0";
    Json::Value root;
    for (const Json::Value& entry : {missingCape, SerialEntry("DMX", {}), SerialEntry("Pixelnet", {{0, 1, 4096}})}) {
        root["channelOutputs"].append(entry);
    }
    media.write("config/channeloutputs.json", SaveJsonToString(root));
    media.write("settings", DaemonProcess::syncPortSetting());

    DaemonProcess daemon(media);
    daemon.start({"-f"});
    setenv("VYR_GPIO_FAKE", ownBoard.c_str(), 1);
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    for (const char* warning : {"BBBSerial: Could not read pin configuration for NoCape",
                                "BBBSerial: Could not compile PRU program",
                                "Could not initialize output type BBBSerial. Check logs for details."}) {
        EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", warning))
            << warning << "\n" << DaemonProcess::read(media.file("tmp/warnings.json"));
    }
    for (const char* line : {"Could not read pin configuration for NoCape\n", "No Serial Ouput Data needed\n",
                             "/vyrd/TavrinSerial.out does not exist!\n"}) {
        EXPECT_TRUE(daemon.waitForLog(line)) << line;
    }
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
} // namespace pru
