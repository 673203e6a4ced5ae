// String entries that cannot run leave their warning or log line, and the
// daemon runs on.

#include <gtest/gtest.h>

#include "StringsRig.h"
#include "support/DaemonProcess.h"

namespace bbb48strings {
namespace {

// Runs a separate daemon process on three string entries that cannot drive anything, and checks
// that it reports each one, still reaches its main loop and exits with 0 when told to stop. Each
// entry fails at a different point: the cape lookup, the lack of pixels, the program build.
// Scripts, configuration and settings are all written before the start.
class StringsDaemon : public StringsTest {};

TEST_F(StringsDaemon, FaultyEntriesWarnAndTheDaemonRunsOn) {
    sysroot.write(std::string(SCRIPTS) + "compileWS2811x.sh", "echo assembler failed >&2\nexit 1\n");
    // The daemon's own in-memory board, apart from this process's.
    TempMediaDir board;
    board.write("chips.json", PocketBeagleChips());
    const std::string ownBoard = getenv("VYR_GPIO_FAKE") ? getenv("VYR_GPIO_FAKE") : "";
    // The variable is changed only around the start, so the daemon is launched with its own board
    // and this process gets its setting back.
    setenv("VYR_GPIO_FAKE", board.path().c_str(), 1);

    Json::Value missingCape = Entry({Port(0, 0, 10)}, 30);
    missingCape["subType"] = "Other";
    missingCape["pinoutVersion"] = "3.0";
    const Json::Value noOutputs = Entry({}, 0);
    const Json::Value failedBuild = Entry({Port(0, 0, 10)}, 30);
    Json::Value root;
    for (const Json::Value& entry : {missingCape, noOutputs, failedBuild}) {
        root["channelOutputs"].append(entry);
    }
    media.write("config/co-bbbStrings.json", SaveJsonToString(root));
    media.write("settings", DaemonProcess::syncPortSetting());

    DaemonProcess daemon(media);
    daemon.start({"-f"});
    setenv("VYR_GPIO_FAKE", ownBoard.c_str(), 1);
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    EXPECT_TRUE(daemon.waitForLog("No pixels configured in any string"));
    // The last two warnings belong to one entry: without a built program, its PRU cannot be
    // started either.
    for (const char* warning : {"BBB48String: Could not read pin configuration for Other",
                                "BBB48String: the PRU program TavrinWS281x.out could not be built",
                                "BBB48String: Could not start PRU"}) {
        EXPECT_TRUE(daemon.waitForFile("tmp/warnings.json", warning))
            << warning << "\n"
            << DaemonProcess::read(media.file("tmp/warnings.json"));
    }
    EXPECT_EQ(state(1), "offline");
    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
} // namespace bbb48strings
