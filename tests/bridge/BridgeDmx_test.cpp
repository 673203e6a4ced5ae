/*
 * Drives the bridge's serial DMX input through pseudo-terminals and checks the output channels,
 * the statistics and the warnings. A test opens the terminal first, because its device name goes
 * into the input file, then starts the bridge and writes frames to the master side. The epoll loop
 * runs on the test's own thread, so a frame is taken in only when sendFrame or serveQueued waits;
 * after that frameChannels and the statistics can be read without a race.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bridge/BridgeHarness.h"
#include "bridge/BridgePackets.h"

namespace {

// The master side of a pseudo-terminal; the bridge opens its other side as
// a serial DMX port, and what the test writes here arrives there.
class PseudoTerminal {
public:
    PseudoTerminal() : master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        // The other side can be opened only after grantpt and unlockpt. If a step fails, device_
        // stays empty.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            const char* path = ptsname(master);
            // Inputs name their device relative to /dev/, so "/dev/pts/3" becomes "pts/3".
            device_ = path ? std::string(path).substr(5) : "";  // below /dev/
        }
    }
    ~PseudoTerminal() { hangUp(); }
    // A copy would close the same descriptor a second time.
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& device() const { return device_; }
    bool write(const Bytes& bytes) const {
        return ::write(master, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    void hangUp() {
        if (master >= 0) {
            close(master);
            // Marks the master as closed, so the destructor does nothing after an explicit hangUp.
            master = -1;
        }
    }

private:
    int master;
    std::string device_;
};

std::string DmxJson(const std::string& device, int startAddress, int channelCount) {
    return "{\"channelInputs\": [{\"type\": \"dmx\", \"enabled\": true, \"device\": \"" + device +
           "\", \"startAddress\": " + std::to_string(startAddress) +
           ", \"channelCount\": " + std::to_string(channelCount) + "}]}";
}

// How frames split into reads is timing, which FrameDmxRead's own tests
// cover with made-up times; here each frame arrives whole, after a break.
class BridgeDmxTest : public BridgeTest {
protected:
    void sendFrame(const PseudoTerminal& port, const Bytes& channels) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the break
        Bytes frame = channels;
        // The start code is no channel: 512 channels travel as 513 bytes.
        frame.insert(frame.begin(), 0);  // start code
        ASSERT_TRUE(port.write(frame));
        // One wait, which returns as soon as the frame has been read.
        ASSERT_EQ(EPollManager::INSTANCE.waitForEvents(1000), EPollManager::WAIT_SERVED);
    }
};

TEST_F(BridgeDmxTest, FramesReachTheirChannels) {
    PseudoTerminal port;
    ASSERT_FALSE(port.device().empty());
    writeDmxInputs(DmxJson(port.device(), 10, 512));
    start();
    sendFrame(port, Pattern(512, 1));
    // Start address 10 counts from 1, so the frame begins at index 9 of the channel data.
    EXPECT_EQ(frameChannels(9, 512), Pattern(512, 1));
    sendFrame(port, Pattern(512, 2));
    EXPECT_EQ(frameChannels(9, 512), Pattern(512, 2));

    Json::Value row = statisticsRow(port.device());
    EXPECT_EQ(row["startChannel"].asInt(), 9);
    EXPECT_EQ(row["packetsReceived"].asString(), "2");
    // Two frames of 512 channels; the start codes are not counted.
    EXPECT_EQ(row["bytesReceived"].asString(), "1024");
    EXPECT_EQ(row["errors"].asString(), "0");

    // After a break a frame must begin with start code 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(port.write(Bytes{0xCC, 1, 2, 3}));
    serveQueued();
    EXPECT_EQ(count(port.device(), "errors"), "1");
    // The refused bytes 1, 2, 3 did not reach the channels, which still hold the second frame.
    EXPECT_EQ(frameChannels(9, 3), Pattern(3, 2));
}

TEST_F(BridgeDmxTest, AShortInputTakesItsChannelsOnlyAndSurvivesANetworkReload) {
    PseudoTerminal port;
    writeDmxInputs(DmxJson(port.device(), 1, 16));
    writeUniverses(UniversesJson({{1, 1001, 512, 1}}));
    start();
    sendFrame(port, Pattern(512, 5));
    // One channel more than the input's 16 is read, to show that the 17th stays 0 although the
    // frame carried 512.
    EXPECT_EQ(frameChannels(0, 17), [] {
        Bytes b = Pattern(16, 5);
        b.push_back(0);
        return b;
    }());
    // The count is of channels received, not of the 16 taken over.
    EXPECT_EQ(count(port.device(), "bytesReceived"), "512");

    writeUniverses(UniversesJson({{1, 1001, 512, 1}, {2, 1513, 512, 1}}));
    // The row of universe 2 shows that the reload has happened, so the next frame really comes
    // after it.
    ASSERT_TRUE(eventually([] { return !statisticsRow("2").isNull(); }));
    sendFrame(port, Pattern(512, 6));
    EXPECT_EQ(frameChannels(0, 16), Pattern(16, 6));
    // Counters that go on from the first frame show that the reload did not reset the port's row.
    EXPECT_EQ(count(port.device(), "packetsReceived"), "2");
    EXPECT_EQ(count(port.device(), "bytesReceived"), "1024");
}

TEST_F(BridgeDmxTest, DevicesThatCannotBeOpenedAreWarnedAbout) {
    writeDmxInputs(R"({"channelInputs": [
        {"type": "dmx", "enabled": true, "device": "../tmp", "startAddress": 1, "channelCount": 512},
        {"type": "dmx", "enabled": true, "device": "ttyNoSuchPort", "startAddress": 1, "channelCount": 512}]})");
    start();
    EXPECT_TRUE(hasWarning("Could not open DMX input device ../tmp"));
    EXPECT_TRUE(hasWarning("Could not open DMX input device ttyNoSuchPort"));
    // An input that could not be opened gets no statistics row.
    EXPECT_EQ(GetE131UniverseBytesReceived()["universes"].size(), 0u);

    PseudoTerminal port;
    writeDmxInputs(DmxJson(port.device(), 1, 512));
    ASSERT_TRUE(eventually([&] { return !statisticsRow(port.device()).isNull(); }));
    EXPECT_FALSE(hasWarning("Could not open DMX input device")) << "the mended file takes them back";
}

TEST_F(BridgeDmxTest, APortThatHangsUpIsLetGoInsteadOfWakingTheLoopForever) {
    PseudoTerminal port;
    writeDmxInputs(DmxJson(port.device(), 1, 512));
    start();
    // A served frame proves the port was open before it hangs up.
    sendFrame(port, Pattern(512, 3));
    port.hangUp();
    serveQueued();
    // epoll reports a hang-up on every wait for as long as the descriptor is registered, so a wait
    // that times out shows it was removed.
    EXPECT_EQ(EPollManager::INSTANCE.waitForEvents(100), EPollManager::WAIT_TIMED_OUT);
    EXPECT_EQ(count(port.device(), "packetsReceived"), "1") << "its statistics stay";
}

} // namespace
