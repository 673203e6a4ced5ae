// Panel entries that cannot run leave a warning each, and the daemon runs on.

#include <gtest/gtest.h>

#include "PanelRig.h"
#include "support/PocketBeagleDaemon.h"

namespace panels {
namespace {

// Four BBBMatrix entries are started in the daemon, each failing for a different reason, and the
// text for each is then looked for in tmp/warnings.json. The daemon has to reach its main loop in
// spite of them, and afterwards to obey the stop command and end with exit code 0.
TEST(BBBMatrixDaemon, FaultyEntriesWarnAndTheDaemonRunsOn) {
    TempMediaDir media;
    PruSysroot sysroot;
    sysroot.write("opt/vyr/capes/pb/panels/Trellimor.json", SaveJsonToString(TwoOutputPins()));
    std::filesystem::remove_all(sysroot.file("sys/class/uio"));  // a board without the PRU overlay

    Json::Value unknownInterleave = MatrixEntry();
    unknownInterleave["panelInterleave"] = "5x";
    Json::Value missingPins = MatrixEntry();
    // The only pinout written above is Trellimor without a version, so v2 finds no configuration.
    missingPins["wiringPinout"] = "v2";
    Json::Value outputNine = MatrixEntry();
    outputNine["panels"][3]["outputNumber"] = 9;
    Json::Value outputs;
    // The plain MatrixEntry has no fault of its own; it fails because the uio directory is gone.
    for (const Json::Value& entry : {unknownInterleave, missingPins, outputNine, MatrixEntry()}) {
        outputs.append(entry);
    }
    PocketBeagleDaemon started(media, outputs);
    DaemonProcess& daemon = started.process();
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
    // Apart from the specific causes, a general warning names the output type that did not start.
    EXPECT_NE(daemon.read(media.file("tmp/warnings.json"))
                  .find("Could not initialize output type BBBMatrix. Check logs for details."),
              std::string::npos);
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
} // namespace panels
