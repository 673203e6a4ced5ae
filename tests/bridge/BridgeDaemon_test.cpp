/*
 * Runs the built daemon as a child process, lets Node scripts send it three universes, and looks
 * for their data in the file its test output records. The settings must be in the media directory
 * before the daemon starts, and the senders wait until its log shows the main loop. Since the
 * output works in another process, the test polls the record file for the checksum of the expected
 * frame.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "bridge/BridgeHarness.h"
#include "bridge/BridgePackets.h"
#include "bridge/NodeSenders.h"
#include "bridge/PeerNamespace.h"
#include "support/DaemonProcess.h"
#include "support/RequireCapability.h"
#include "support/TestOutputRecords.h"

namespace {

// Whether a frame sent to the test output carried exactly `channels`.
bool outputCarried(const std::string& recordFile, const Bytes& channels) {
    // The checksum covers the whole frame, so a frame in which only some of the universes have
    // arrived does not match.
    uint32_t expected = TestOutputChecksum(channels.data(), uint32_t(channels.size()));
    for (const TestOutputRecord& record : ReadTestOutputRecords(recordFile)) {
        if (record.call == TestOutputCall::SendData && record.checksum == expected) {
            return true;
        }
    }
    // This can also mean that the frame is not recorded yet, so the caller asks again.
    return false;
}

// The whole path in the daemon itself: independent senders on another
// host, the bridge, the sequence engine, the output thread and an output.
TEST(BridgeDaemonTest, ReceivedUniversesReachTheOutput) {
    NetNamespace ns;
    REQUIRE_NET_NAMESPACE(ns);
    REQUIRE_NODE_SENDERS();
    REQUIRE_CAPABILITY(FileExists(VYR_BIN_DIR "/vyrd"), "needs the daemon built in " VYR_BIN_DIR);
    PeerNamespace peer("d", "10.233.0.1/24", "10.233.0.2/24");
    ASSERT_TRUE(peer.ok());
    TempMediaDir media;
    media.write("settings", "MultiSyncPort = \"0\"\n");
    std::string records = media.file("tmp/output.rec");
    media.write("config/co-other.json",
                R"({"channelOutputs": [{"type": "TestOutput", "enabled": 1, "startChannel": 1,
                    "channelCount": 1536, "recordFile": ")" + records + "\"}]}");
    // Live long enough for the three senders to take turns.
    media.write("config/ci-universes.json",
                UniversesJson({{1, 1, 512, 0}, {2, 513, 512, 1}, {3, 1025, 512, 2}}, ", \"timeout\": 60000"));

    DaemonProcess daemon(media);
    daemon.start({"-f", "--log-level", "info"});
    // Packets sent before the daemon listens would be lost, as nothing here sends them again.
    ASSERT_TRUE(daemon.waitForLog("Starting main processing loop")) << daemon.console();
    for (const std::vector<std::string>& sender : std::vector<std::vector<std::string>>{
             {"send_sacn.js", "1", "11"}, {"send_sacn.js", "2", "22", "10.233.0.1"},
             {"send_dmxnet.js", "10.233.0.1", "3", "33"}}) {
        // The first word of each entry is the script, the rest its arguments. The seeds 11, 22 and
        // 33 among them return in the expected pattern below.
        std::vector<std::string> argv = {NodeProgram(), NODE_SENDERS_DIR + "/" + sender[0]};
        argv.insert(argv.end(), sender.begin() + 1, sender.end());
        pid_t child = peer.start(argv, media.file("logs/senders.txt"));
        ASSERT_GT(child, 0);
        // Each sender must exit before the next starts, so the first universe has to be held until
        // the third arrives.
        ASSERT_EQ(WaitForChild(child, 20), 0) << GetFileContents(media.file("logs/senders.txt"));
    }

    // Three patterns of 512 channels in universe order make up the 1536 channels of the output.
    Bytes expected = Pattern(512, 11);
    for (uint8_t seed : {22, 33}) {
        Bytes universe = Pattern(512, seed);
        expected.insert(expected.end(), universe.begin(), universe.end());
    }
    bool carried = false;
    // At most 100 rounds of 50 ms, about five seconds, ending at the first match.
    for (int i = 0; i < 100 && !carried; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        carried = outputCarried(records, expected);
    }
    EXPECT_TRUE(carried) << daemon.log();

    ASSERT_TRUE(daemon.sendCommand("Stop VYRD"));
    EXPECT_EQ(daemon.wait(), 0);
}

} // namespace
