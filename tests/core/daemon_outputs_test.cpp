/*
 * Starts a real daemon with a file of channel outputs, edits that file while it runs and then
 * stops it. The log shows which outputs were set up and which channels they need, and the record
 * file the outputs write shows that each was closed.
 */
#include <gtest/gtest.h>

#include "support/DaemonProcess.h"
#include "support/TempMediaDir.h"
#include "support/TestOutputRecords.h"

namespace {

// The start channel counts from 1, while the logged ranges count from 0: start 2049 with 100
// channels becomes 2048 - 2147.
std::string testOutput(int start, int count, const std::string& recordFile) {
    return R"({"type": "TestOutput", "enabled": 1, "startChannel": )" + std::to_string(start) +
           R"(, "channelCount": )" + std::to_string(count) + R"(, "recordFile": ")" + recordFile + R"("})";
}

TEST(DaemonOutputs, LoadsTheConfiguredOutputsAndReloadsAnEditedFile) {
    TempMediaDir media;
    media.write("settings", DaemonProcess::syncPortSetting());
    std::string records = media.file("records.bin");
    // The unknown type stands beside two good entries, which must still be set up. It must also
    // lead to a warning in a file, not just a log line.
    media.write("config/co-other.json", R"({"channelOutputs": [)" + testOutput(1, 512, records) + "," +
                                            testOutput(2049, 100, records) +
                                            R"(, {"type": "NoSuchOutput", "enabled": 1, "startChannel": 1,
                                                  "channelCount": 10}]})");
    DaemonProcess daemon(media);
    daemon.start({"-f", "--log-level", "info;debug:ChannelOut"});
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();

    std::string log = daemon.log();
    EXPECT_EQ(occurrences(log, "Configured TestOutput Channel Output"), 2u) << log;
    EXPECT_NE(log.find("ERROR Opening NoSuchOutput Channel Output"), std::string::npos);
    EXPECT_NE(log.find("Determined range needed 0 - 511"), std::string::npos);
    EXPECT_NE(log.find("Determined range needed 2048 - 2147"), std::string::npos);
    ASSERT_TRUE(daemon.waitForFile("tmp/warnings.json",
                                   "Could not create output type NoSuchOutput. Check logs for details."));

    // An edit replaces the outputs of that file while the daemon runs.
    media.write("config/co-other.json", R"({"channelOutputs": [)" + testOutput(101, 50, records) + "]}");
    ASSERT_TRUE(daemon.waitForLog("Determined range needed 100 - 149")) << daemon.log();
    log = daemon.log();
    EXPECT_NE(log.find("Reloading Channel Outputs for " + media.file("config/co-other.json")), std::string::npos);
    // The log still holds the two lines from the start, and the edit adds one.
    EXPECT_EQ(occurrences(log, "Configured TestOutput Channel Output"), 3u);

    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
    // The two replaced outputs and the new one were each closed once.
    int closes = 0;
    // Read only after the daemon has ended, so that the close at shutdown is in the file too.
    for (const auto& r : ReadTestOutputRecords(records)) {
        closes += r.call == TestOutputCall::Close;
    }
    EXPECT_EQ(closes, 3);
}

} // namespace
