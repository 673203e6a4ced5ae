// Serial entries that cannot run, or have nothing to send, say so; the
// daemon runs on.

#include <gtest/gtest.h>

#include "SerialRig.h"
#include "support/PocketBeagleDaemon.h"

namespace pru {
namespace {

// Three entries fail or idle at different stages of their setup, and the daemon must still reach
// its main loop and later stop on command with exit code 0.
TEST(BBBSerialDaemon, MissingCapeNoLanesAndAFailedBuildAreReportedAndTheDaemonRunsOn) {
    TempMediaDir media;
    PruSysroot sysroot;
    sysroot.write("opt/vyr/capes/pb/strings/Serial4.json", SaveJsonToString(SerialCape(FOUR_PINS)));
    // Exits without writing a program, so an entry that gets as far as the build fails there.
    sysroot.write("opt/vyr/src/pru/compileSerial.sh", "exit 1\n");

    Json::Value missingCape = SerialEntry("DMX", {{0, 1, 512}}, "NoCape");
    missingCape["pinoutVersion"] = "3.0";
    Json::Value outputs;
    // In order: a cape that cannot be found, an entry without lanes, and one with a cape and a
    // lane that reaches the failing build.
    for (const Json::Value& entry : {missingCape, SerialEntry("DMX", {}), SerialEntry("Pixelnet", {{0, 1, 4096}})}) {
        outputs.append(entry);
    }
    PocketBeagleDaemon started(media, outputs);
    DaemonProcess& daemon = started.process();
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    for (const char* warning : {"BBBSerial: Could not read pin configuration for NoCape",
                                "BBBSerial: Could not compile PRU program",
                                "Could not initialize output type BBBSerial. Check logs for details."}) {
        EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", warning))
            << warning << "\n" << DaemonProcess::read(media.file("tmp/warnings.json"));
    }
    // The entry without lanes shows up here alone: it is logged but raises no warning.
    for (const char* line : {"Could not read pin configuration for NoCape\n", "No Serial Ouput Data needed\n",
                             "/vyrd/TavrinSerial.out does not exist!\n"}) {
        EXPECT_TRUE(daemon.waitForLog(line)) << line;
    }
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
} // namespace pru
