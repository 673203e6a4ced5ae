// A remote vyrd follows the media packets of a master (this test, sending
// on loopback) and plays the media with libvlc.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "TestMedia.h"
#include "support/DaemonProcess.h"
#include "support/FreeUdpPort.h"
#include "support/RequireCapability.h"
#include "support/TempMediaDir.h"
#include "sync/MultiSync.h"

namespace {

// The master's side of the wire: media packets to one remote.
class MediaSender {
public:
    // Opens a datagram socket and fixes the destination to the given port on loopback, in network
    // byte order.
    explicit MediaSender(int port) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
    }
    ~MediaSender() { close(fd); }

    void send(SyncPacketType type, const std::string& file) const { send(type, file, nullptr); }
    void sync(const std::string& file, float seconds) const { send(SyncPacketType::MediaSync, file, &seconds); }

private:
    // Builds the packet: four letters and the type, then for a sync the position, then the length
    // of the name and the name without a terminator. A sync for "song.wav" has 5 + 4 + 2 + 8 = 19
    // bytes, an open or start 15.
    void send(SyncPacketType type, const std::string& file, const float* seconds) const {
        std::vector<uint8_t> packet = {'V', 'Y', 'R', 'S', uint8_t(type)};
        if (seconds) {
            uint32_t bits;
            memcpy(&bits, seconds, 4);
            // Shifting puts the low byte first whatever the byte order of the machine; the length
            // of the name below is written the same way.
            for (int i = 0; i < 4; i++) {
                packet.push_back(uint8_t(bits >> (8 * i)));
            }
        }
        packet.push_back(uint8_t(file.size()));
        packet.push_back(uint8_t(file.size() >> 8));
        packet.insert(packet.end(), file.begin(), file.end());
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    int fd;
    sockaddr_in to{};
};

TEST(RemoteMediaDaemon, FollowsTheMastersMediaOpenStartPositionAndStop) {
    REQUIRE_CAPABILITY(TestMedia::Available(), "needs the ffmpeg program");
    TempMediaDir media;
    std::filesystem::create_directories(media.file("music"));
    ASSERT_TRUE(TestMedia::Sine(media.file("music/song.wav"), 4.0));
    const int port = FreeUdpPort();
    media.write("settings", "vyrMode = \"remote\"\nMultiSyncPort = \"" + std::to_string(port) + "\"\n");
    DaemonProcess remote(media);
    remote.start({"-f", "--log-level", "info;debug:MediaOut"});
    // Datagrams sent before the remote listens would be lost, so the master waits until the main
    // loop runs.
    ASSERT_TRUE(remote.waitForLog("Starting main processing loop")) << remote.console();

    MediaSender master(port);
    master.send(SyncPacketType::MediaOpen, "song.wav");
    master.send(SyncPacketType::MediaStart, "song.wav");
    ASSERT_TRUE(remote.waitForLog("VLCOutput::Start(")) << remote.log();
    // Positions 300 ms ahead of the remote: it speeds up toward them.
    for (int i = 0; i < 20; i++) {
        // Round i is sent about 0.1 * i seconds after the start and claims 0.3 seconds more. The
        // last one, i = 19, claims 2.2 seconds, still well inside the song of 4 seconds.
        master.sync("song.wav", 0.3f + 0.1f * float(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(remote.waitForLog("SpeedUp", 1, 5)) << remote.log();
    master.send(SyncPacketType::MediaStop, "song.wav");
    ASSERT_TRUE(remote.waitForLog("VLCOutput::Stop(", 1, 5)) << remote.log();

    // Media this system does not have is refused, and said so once.
    master.sync("absent.mp3", 1.0f);
    master.sync("absent.mp3", 1.1f);
    ASSERT_TRUE(remote.waitForLog("No video found for remote playing of absent.mp3")) << remote.log();
    // Leaves time for the second packet to be handled; counting at once could miss a repeated
    // message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(occurrences(remote.log(), "No video found for remote playing of absent.mp3"), 1u);

    // The daemon must also end on command, with exit code 0, after having refused media.
    ASSERT_TRUE(remote.sendCommand("Stop VYRD"));
    EXPECT_EQ(remote.wait(), 0);
}

} // namespace
