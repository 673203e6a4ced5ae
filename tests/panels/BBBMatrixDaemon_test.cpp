// Panel entries that cannot run leave a warning each, and the daemon runs on.

#include <gtest/gtest.h>

#include "PanelRig.h"
#include "support/DaemonProcess.h"

namespace panels {
namespace {

TEST(BBBMatrixDaemon, FaultyEntriesWarnAndTheDaemonRunsOn) {
    TempMediaDir media;
    PruSysroot sysroot;
    sysroot.write("opt/vyr/capes/pb/panels/Trellimor.json", SaveJsonToString(TwoOutputPins()));
    std::filesystem::remove_all(sysroot.file("sys/class/uio"));  // a board without the PRU overlay
    // The daemon's own in-memory board, apart from this process's.
    TempMediaDir board;
    board.write("chips.json", PocketBeagleChips());
    const std::string ownBoard = getenv("VYR_GPIO_FAKE") ? getenv("VYR_GPIO_FAKE") : "";
    setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);

    Json::Value unknownInterleave = MatrixEntry();
    unknownInterleave["panelInterleave"] = "5x";
    Json::Value missingPins = MatrixEntry();
    missingPins["wiringPinout"] = "v2";
    Json::Value outputNine = MatrixEntry();
    outputNine["panels"][3]["outputNumber"] = 9;
    Json::Value root;
    for (const Json::Value& entry : {unknownInterleave, missingPins, outputNine, MatrixEntry()}) {
        root["channelOutputs"].append(entry);
    }
    media.write("config/channeloutputs.json", SaveJsonToString(root));
    media.write("settings", DaemonProcess::syncPortSetting());

    DaemonProcess daemon(media);
    daemon.start({"-f"});
    setenv("VYR_GPIO_FAKE", ownBoard.c_str(), 1);
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    for (const std::string& warning :
         {std::string("BBBMatrix: Unable to create PanelInterleaveHandler for 5x"),
          std::string("BBBMatrix: No output pin configuration for Trellimor-v2"),
          std::string("BBBMatrix: panel 3 is on output 9 at chain position 1"),
          "PRU 0 is not available: the PRU memory maps " + sysroot.path() + "/sys/class/uio/uio0/maps/map0 and map1 "
          "cannot be read. Is the PRU overlay loaded?"}) {
        EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", warning)) << warning << "\n"
                                                                      << DaemonProcess::read(media.file("tmp/warnings.json"));
    }
    EXPECT_NE(daemon.read(media.file("tmp/warnings.json"))
                  .find("Could not initialize output type BBBMatrix. Check logs for details."),
              std::string::npos);
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
} // namespace panels
